// What a plain browser shows in place of the app's data, so every screen can be looked at.

import type { ReceivedFile, SessionView, TeacherMessage } from './types';

export type AddressParam = (name: string) => string | null;

const SAMPLE_SENDER = 'Sokha';

export function sampleView(param: AddressParam, now: number): SessionView {
  const view = param('view');
  return {
    connected: true,
    status: {
      lab: 'Computer Lab 1',
      locked: false,
      lock_message: null,
      blank: param('blank') === '1',
      watched: true,
      live: false,
      hand_raised: false,
      hand_note: null,
      presenting: param('present') === '1' ? 'full_screen' : null,
      power:
        view === 'power' || param('power') === '1' ? { op: 'restart', at: now + 30_000 } : null,
      controlled: view === 'control',
      internet_off: false,
      blocked: [],
    },
  };
}

export function sampleMessages(now: number): TeacherMessage[] {
  return [
    { id: '2', text: 'Save your work now. We finish in 5 minutes.', at: now - 60_000 },
    { id: '1', text: 'សូមបើកឯកសារ Word ថ្មី ហើយសរសេរឈ្មោះរបស់អ្នក។', at: now - 300_000 },
  ];
}

export function sampleFiles(now: number): ReceivedFile[] {
  const at = now - 30_000;
  return [
    {
      id: 's-0',
      name: 'Lesson 4 · Plants.pdf',
      size: 2_400_000,
      from: SAMPLE_SENDER,
      at,
      opens: true,
    },
    { id: 's-1', name: 'ពាក្យថ្មី.docx', size: 48_000, from: SAMPLE_SENDER, at, opens: true },
    { id: 's-2', name: 'typing-game.exe', size: 9_800_000, from: SAMPLE_SENDER, at, opens: false },
  ];
}

/**
 * What the app shows before its first answer: nothing watched, not connected, no lab.
 * Sample values here would flash a made-up lab name on a lock screen and let the hand
 * card act connected before the app has said so.
 */
export const EMPTY_VIEW: SessionView = {
  connected: false,
  status: {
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
  },
};
