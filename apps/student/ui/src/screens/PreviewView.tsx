import { ModeChip } from '../components/ModeChip';
import { currentView } from '../view';
import { HandCard } from './HandCard';

/** Any other window, or a browser without a screen named: the chip and the hand card. */
export function PreviewView() {
  const mode = currentView() === 'control' ? 'control' : 'viewing';
  return (
    <div className="relative h-full min-h-[37.5rem] overflow-hidden bg-default">
      <div className="absolute top-2.5 left-1/2 -translate-x-1/2">
        <ModeChip mode={mode} />
      </div>
      <div className="absolute right-4 bottom-4">
        <HandCard />
      </div>
    </div>
  );
}
