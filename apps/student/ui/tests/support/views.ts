import type { SessionStatus, SessionView } from '../../src/types';

export function statusWith(over: Partial<SessionStatus> = {}): SessionStatus {
  return {
    lab: null,
    locked: false,
    lock_message: null,
    blank: false,
    watched: false,
    live: false,
    hand_raised: false,
    hand_note: null,
    presenting: null,
    power: null,
    controlled: false,
    internet_off: false,
    blocked: [],
    ...over,
  };
}

export function viewWith(over: Partial<SessionStatus> = {}, connected = true): SessionView {
  return { status: statusWith(over), connected };
}
