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

  // No power window is made while the lock windows are up, so the countdown comes here, also
  // over the teacher's screen: a shut-down must never come without a warning.
  const countdown = status.power && (
    <div className="absolute inset-x-0 top-8 flex justify-center px-4">
      <PowerCard />
    </div>
  );

  if (status.presenting === 'full_screen') {
    return (
      <div className="relative h-full bg-black">
        <PresentView />
        {countdown}
      </div>
    );
  }

  return (
    <div className="relative h-full cursor-default select-none">
      <LockScreen
        message={status.lock_message || undefined}
        blank={status.blank}
        context={status.lab || undefined}
        time={formatTime(now)}
        date={formatDate(now, locale)}
      />
      {countdown}
    </div>
  );
}
