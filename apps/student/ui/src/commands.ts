// The app's commands as the screens call them. In a browser they do nothing.

import { IN_APP, errorText, invoke } from './bridge';
import type { ViewName } from './types';

async function call(command: string, args: Record<string, unknown>): Promise<string | null> {
  if (!IN_APP) return null;
  try {
    await invoke(command, args);
    return null;
  } catch (failure) {
    return errorText(failure);
  }
}

function fireAndForget(command: string, args: Record<string, unknown> = {}): void {
  if (!IN_APP) return;
  invoke(command, args).catch(() => {});
}

/** Opens a received file, or shows it in its folder; the error text on failure. */
export function actOnReceived(id: string, inFolder: boolean): Promise<string | null> {
  return call(inFolder ? 'show_received' : 'open_received', { id });
}

/** Raises (with the trimmed note, or none) or lowers the hand; the error text on failure. */
export function setHand(raise: boolean, note: string | null): Promise<string | null> {
  if (!raise) return call('lower_hand', {});
  const trimmed = note?.trim() ?? '';
  return call('raise_hand', { note: trimmed === '' ? null : trimmed });
}

export function dismissFiles(): void {
  fireAndForget('dismiss_files');
}

export function closeWindow(): void {
  fireAndForget('close_window');
}

export function reportDrawn(screen: ViewName): void {
  fireAndForget('drawn', { screen });
}
