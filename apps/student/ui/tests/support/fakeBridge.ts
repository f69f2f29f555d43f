// A stand-in for the native shell's bridge. Importing this module first makes the page
// load "inside the app". Each command answers through a responder the test sets; calls
// and subscriptions are recorded in order.

export type Handler = (payload: unknown) => void;
export type Responder = (args: Record<string, unknown>) => unknown;

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export type ListenMode = 'resolve' | 'refuse' | 'hold';

class FakeBridge {
  label = 'lock-0';
  log: string[] = [];
  invoked: { command: string; args: Record<string, unknown> }[] = [];
  handlers = new Map<string, Set<Handler>>();
  responders = new Map<string, Responder>();
  listenMode: ListenMode = 'resolve';
  /** Subscriptions held back under "hold", in order; call `release()` to hand them out. */
  held: (() => void)[] = [];
  unlistened: string[] = [];

  reset() {
    this.label = 'lock-0';
    this.log = [];
    this.invoked = [];
    this.handlers.clear();
    this.responders.clear();
    this.listenMode = 'resolve';
    this.held = [];
    this.unlistened = [];
  }

  answer(command: string, responder: unknown) {
    this.responders.set(
      command,
      typeof responder === 'function' ? (responder as Responder) : () => responder,
    );
  }

  emit(event: string, payload: unknown) {
    for (const h of [...(this.handlers.get(event) ?? [])]) h(payload);
  }

  listeners(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  release() {
    const held = this.held;
    this.held = [];
    for (const go of held) go();
  }

  readonly api = {
    get label() {
      return fake.label;
    },
    invoke: (command: string, args: Record<string, unknown> = {}): Promise<unknown> => {
      this.log.push(`invoke ${command}`);
      this.invoked.push({ command, args });
      const responder = this.responders.get(command);
      try {
        return Promise.resolve(responder ? responder(args) : null);
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen: (event: string, handler: Handler): Promise<() => Promise<void>> => {
      this.log.push(`listen ${event}`);
      if (this.listenMode === 'refuse') return Promise.reject('window may not listen');
      const subscribe = () => {
        if (!this.handlers.has(event)) this.handlers.set(event, new Set());
        this.handlers.get(event)!.add(handler);
        return async () => {
          this.unlistened.push(event);
          this.handlers.get(event)?.delete(handler);
        };
      };
      if (this.listenMode === 'hold') {
        const d = deferred<() => Promise<void>>();
        this.held.push(() => d.resolve(subscribe()));
        return d.promise;
      }
      return Promise.resolve(subscribe());
    },
  };
}

export const fake = new FakeBridge();
window.__LAB_BRIDGE__ = fake.api;
