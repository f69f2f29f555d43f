// Records the app sends to the page, in the JSON form its commands answer and its events carry.

export type PowerOp = 'shutdown' | 'restart' | 'log_out';
export type PresentMode = 'full_screen' | 'window';

export interface PowerNotice {
  op: PowerOp;
  /** ms since the Unix epoch at which the power action runs */
  at: number;
}

export interface SessionStatus {
  lab: string | null;
  locked: boolean;
  lock_message: string | null;
  blank: boolean;
  watched: boolean;
  live: boolean;
  hand_raised: boolean;
  hand_note: string | null;
  presenting: PresentMode | null;
  power: PowerNotice | null;
  controlled: boolean;
  internet_off: boolean;
  blocked: string[];
}

export interface SessionView {
  status: SessionStatus;
  connected: boolean;
}

export interface TeacherMessage {
  id: string;
  text: string;
  at: number;
}

export interface ReceivedFile {
  id: string;
  name: string;
  size: number;
  from: string;
  at: number;
  opens: boolean;
}

export type ViewName =
  'lock' | 'message' | 'files' | 'hand' | 'viewing' | 'present' | 'power' | 'preview' | 'control';
