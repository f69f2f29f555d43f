import { formatDate, formatTime } from '../format';
import { useLocale } from '../locale';
import { useClock, useSessionView } from '../subscriptions';
import { LockScreen } from './LockScreen';
import { PowerCard } from './PowerCard';
import { PresentView } from './PresentView';

export function LockView() {
  const view = useSessionView();
  const locale = useLocale();
  const now = useClock(5000);
  const status = view.status;

  if (status.presenting === 'full_screen') return <PresentView />;

  return (
    <div className="relative h-full cursor-default select-none">
      <LockScreen
        message={status.lock_message || undefined}
        blank={status.blank}
        context={status.lab || undefined}
        time={formatTime(now)}
        date={formatDate(now, locale)}
      />
      {status.power && (
        <div className="absolute inset-x-0 top-8 flex justify-center px-4">
          <PowerCard />
        </div>
      )}
    </div>
  );
}
