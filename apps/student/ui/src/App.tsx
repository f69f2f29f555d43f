import { useEffect, type ReactNode } from 'react';
import { reportDrawn } from './commands';
import { FilesView } from './screens/FilesView';
import { HandCard } from './screens/HandCard';
import { LockView } from './screens/LockView';
import { MessageView } from './screens/MessageView';
import { PowerCard } from './screens/PowerCard';
import { PresentView } from './screens/PresentView';
import { PreviewView } from './screens/PreviewView';
import { ViewingView } from './screens/ViewingView';
import type { ViewName } from './types';
import { currentView } from './view';

function Centred({ children }: { children: ReactNode }) {
  return (
    <div className="flex h-full items-center justify-center bg-background p-4">{children}</div>
  );
}

function screenFor(view: ViewName): ReactNode {
  switch (view) {
    case 'lock':
      return <LockView />;
    case 'message':
      return <MessageView />;
    case 'files':
      return <FilesView />;
    case 'viewing':
      return <ViewingView />;
    case 'present':
      return <PresentView />;
    case 'power':
      return (
        <Centred>
          <PowerCard />
        </Centred>
      );
    case 'hand':
      return (
        <Centred>
          <HandCard />
        </Centred>
      );
    default:
      return <PreviewView />;
  }
}

export function App({ view = currentView() }: { view?: ViewName }) {
  // Tells the app the window's screen is on the page (once per window: the view never changes).
  useEffect(() => reportDrawn(view), [view]);
  return screenFor(view);
}
