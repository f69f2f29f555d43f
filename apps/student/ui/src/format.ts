// Times, dates and sizes as the screens write them.

import type { Locale } from './locale';
import { KHMER_MONTHS, KHMER_WEEKDAYS } from './texts';
import type { PowerNotice } from './types';

const two = (n: number) => String(n).padStart(2, '0');

/** Local 24-hour "HH:MM". */
export function formatTime(t: Date): string {
  return `${two(t.getHours())}:${two(t.getMinutes())}`;
}

const EN_DATE = new Intl.DateTimeFormat('en-GB', {
  weekday: 'long',
  day: 'numeric',
  month: 'long',
});

/** Weekday, day and month in the locale's words; no year. */
export function formatDate(t: Date, locale: Locale): string {
  if (locale === 'km') {
    return `ថ្ងៃ${KHMER_WEEKDAYS[t.getDay()]} ${t.getDate()} ${KHMER_MONTHS[t.getMonth()]}`;
  }
  return EN_DATE.format(t);
}

const MIB = 1048576;

/** "2.3 MB" from 1 MiB up, else whole KiB, never below "1 KB". */
export function formatSize(bytes: number): string {
  if (bytes >= MIB) return `${(bytes / MIB).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(bytes / 1024))} KB`;
}

/** Whole seconds until the power action at `nowMs`; 0 once it is due or with no notice. */
export function secondsLeft(power: PowerNotice | null | undefined, nowMs: number): number {
  if (!power) return 0;
  return Math.max(0, Math.ceil((power.at - nowMs) / 1000));
}
