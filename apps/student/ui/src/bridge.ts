/*
 * Page side of the bridge to the native shell.
 *
 * Inside the app the shell injects, at document start and before any page script runs:
 *
 *   window.__LAB_BRIDGE__ = {
 *     label: string,
 *         // this window's label, set natively (the page never chooses it)
 *     invoke(command: string, args?: object): Promise<any>,
 *         // runs one of the app's commands; resolves with its JSON answer (already parsed),
 *         // rejects with the command's error text (a string). `slide` resolves with the raw
 *         // JPEG bytes as a Uint8Array (an ArrayBuffer is accepted too); zero bytes or null
 *         // mean there is no picture.
 *     listen(event: string, handler: (payload: any) => void): Promise<() => Promise<void>>,
 *         // subscribes this web view to a named event ("lab://view", "lab://messages",
 *         // "lab://files", "lab://slide"); resolves with the unlisten function, rejects
 *         // when this window may not subscribe.
 *   };
 *
 * Natively, commands travel through the "lab" script message handler with a reply, and
 * subscriptions are invoke("__listen", {event}) / invoke("__unlisten", {event}). The shell
 * delivers an event by calling window.__LAB_BRIDGE__.__emit(name, payload) with the name
 * and the payload passed as arguments; the bridge script hands the payload to every
 * handler registered for that name. A payload (or answer) that arrives as JSON text is
 * parsed here as well.
 *
 * Without window.__LAB_BRIDGE__ the page runs in a plain browser: the preview mode.
 */

export type Unlisten = () => unknown;

export interface LabBridge {
  readonly label: string;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __LAB_BRIDGE__?: LabBridge;
  }
}

function nativeBridge(): LabBridge | undefined {
  if (typeof window === 'undefined') return undefined;
  const bridge = window.__LAB_BRIDGE__;
  return bridge && typeof bridge.invoke === 'function' ? bridge : undefined;
}

/** True inside the app; fixed at load like the bridge itself. */
export const IN_APP: boolean = nativeBridge() !== undefined;

const NO_BRIDGE = 'not running inside the app';

/** Calls an app command; rejects with the command's error (see `errorText`). */
export function invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const bridge = nativeBridge();
  if (!bridge) return Promise.reject(NO_BRIDGE);
  try {
    return Promise.resolve(bridge.invoke(command, args)).then(parseJsonText);
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Subscribes to an app event; resolves with the unlisten handle. */
export function listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
  const bridge = nativeBridge();
  if (!bridge) return Promise.reject(NO_BRIDGE);
  try {
    return Promise.resolve(bridge.listen(event, (payload) => handler(parseJsonText(payload))));
  } catch (e) {
    return Promise.reject(e);
  }
}

/** The window's label inside the app, null in a browser. */
export function currentLabel(): string | null {
  const bridge = nativeBridge();
  return bridge && typeof bridge.label === 'string' ? bridge.label : null;
}

/** Calls an unlisten handle, ignoring its failure (the web view may already be going). */
export function unlistenQuietly(unlisten: Unlisten | null | undefined): void {
  if (typeof unlisten !== 'function') return;
  try {
    const result = unlisten();
    if (result && typeof (result as Promise<unknown>).catch === 'function') {
      (result as Promise<unknown>).catch(() => {});
    }
  } catch {
    // nothing to do: the subscription is gone either way
  }
}

/** The failure of a command as the text the screens show. */
export function errorText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === 'object' && 'message' in failure) {
    const message: unknown = failure.message;
    if (typeof message === 'string') return message;
  }
  try {
    return JSON.stringify(failure) ?? String(failure);
  } catch {
    return String(failure);
  }
}

/** The bytes of a `slide` answer; anything that is not bytes counts as none. */
export function slideBytes(answer: unknown): Uint8Array {
  if (answer instanceof Uint8Array) return answer;
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (ArrayBuffer.isView(answer)) {
    return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
  }
  if (Array.isArray(answer) && answer.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) {
    return Uint8Array.from(answer as number[]);
  }
  return new Uint8Array(0);
}

function parseJsonText(value: unknown): unknown {
  if (typeof value !== 'string') return value;
  try {
    return JSON.parse(value);
  } catch {
    return value;
  }
}
