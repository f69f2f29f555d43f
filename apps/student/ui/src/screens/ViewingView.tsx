import { useEffect } from 'react';
import { ModeChip } from '../components/ModeChip';
import { useSessionView } from '../subscriptions';

/** The chip alone in the transparent viewing window. */
export function ViewingView() {
  const view = useSessionView();
  useEffect(() => {
    document.documentElement.style.background = 'transparent';
    document.body.style.background = 'transparent';
  }, []);
  return (
    <div className="flex h-full cursor-default items-center justify-center select-none">
      <ModeChip mode={view.status.controlled ? 'control' : 'viewing'} />
    </div>
  );
}
