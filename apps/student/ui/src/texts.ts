// Every line the screens show. The message, files and hand screens take the table of the
// page's locale; the lock screen, the countdown and the viewing chip always show a Khmer
// line and an English line.

import type { Locale } from './locale';
import type { PowerOp } from './types';

export const TEXTS = {
  km: {
    raised: 'បានលើកដៃ',
    seen: 'គ្រូអាចឃើញ។',
    lower: 'ដាក់ដៃចុះ',
    needHelp: 'ត្រូវការជំនួយពីគ្រូ?',
    needHelpOther: 'Need help?',
    note: 'សារទៅគ្រូ (មិនចាំបាច់)',
    notePlaceholder: 'ត្រូវការជំនួយអ្វី?',
    raise: 'លើកដៃ',
    close: 'បិទ',
    notConnected: 'កុំព្យូទ័រនេះមិនទាន់ភ្ជាប់ជាមួយគ្រូ។',
    fromTeacher: 'សារពីគ្រូ',
    fromTeacherOther: 'Message from your teacher',
    ok: 'យល់ព្រម',
    teacherScreen: 'អេក្រង់គ្រូ',
    teacherScreenSoon: 'អេក្រង់គ្រូនឹងបង្ហាញបន្តិចទៀត។',
    files: 'ឯកសារពីគ្រូ',
    filesOther: 'Files from your teacher',
    open: 'បើក',
    showInFolder: 'បង្ហាញក្នុងថត',
    savedIn: 'រក្សាទុកក្នុង Documents › Pelgra Lab',
    notOpened: 'ឯកសារប្រភេទនេះមិនបើកពីទីនេះទេ។ រកវាក្នុងថត។',
  },
  en: {
    raised: 'Hand raised',
    seen: 'Your teacher can see it.',
    lower: 'Lower Hand',
    needHelp: 'Need help?',
    needHelpOther: 'ត្រូវការជំនួយពីគ្រូ?',
    note: 'Note for your teacher (optional)',
    notePlaceholder: 'What do you need?',
    raise: 'Raise Hand',
    close: 'Close',
    notConnected: 'Not connected to your teacher yet.',
    fromTeacher: 'Message from your teacher',
    fromTeacherOther: 'សារពីគ្រូ',
    ok: 'OK',
    teacherScreen: "Your teacher's screen",
    teacherScreenSoon: "Your teacher's screen appears soon.",
    files: 'Files from your teacher',
    filesOther: 'ឯកសារពីគ្រូ',
    open: 'Open',
    showInFolder: 'Show in Folder',
    savedIn: 'Saved in Documents › Pelgra Lab',
    notOpened: "This kind of file doesn't open here. Find it in the folder.",
  },
} as const satisfies Record<Locale, Record<string, string>>;

export type TextKey = keyof (typeof TEXTS)['en'];
export type Texts = Record<TextKey, string>;

/** Sunday first, as `Date.getDay` counts. */
export const KHMER_WEEKDAYS = ['អាទិត្យ', 'ចន្ទ', 'អង្គារ', 'ពុធ', 'ព្រហស្បតិ៍', 'សុក្រ', 'សៅរ៍'] as const;

/** January first, as `Date.getMonth` counts. */
export const KHMER_MONTHS = [
  'មករា',
  'កុម្ភៈ',
  'មីនា',
  'មេសា',
  'ឧសភា',
  'មិថុនា',
  'កក្កដា',
  'សីហា',
  'កញ្ញា',
  'តុលា',
  'វិច្ឆិកា',
  'ធ្នូ',
] as const;

export const LOCK_DEFAULT_KM = 'សូមមើលមកគ្រូ';
export const LOCK_DEFAULT_EN = 'Eyes on the teacher';

export const LOCK_FOOTER = {
  km: 'គ្រូបានចាក់សោកុំព្យូទ័រនេះ។ វានឹងដោះសោនៅពេលគ្រូរួចរាល់។',
  en: 'Your teacher locked this PC. It unlocks when the teacher is ready.',
} as const;

/** Countdown lines; `{n}` is the whole seconds left. */
export const POWER_TEXTS: Record<PowerOp, { km: string; en: string }> = {
  restart: {
    km: 'កុំព្យូទ័រនេះនឹងចាប់ផ្ដើមឡើងវិញក្នុងរយៈពេល {n} វិនាទី',
    en: 'This PC restarts in {n} seconds',
  },
  shutdown: {
    km: 'កុំព្យូទ័រនេះនឹងបិទក្នុងរយៈពេល {n} វិនាទី',
    en: 'This PC shuts down in {n} seconds',
  },
  log_out: {
    km: 'អ្នកនឹងចាកចេញក្នុងរយៈពេល {n} វិនាទី',
    en: 'You will be logged out in {n} seconds',
  },
};

export const SAVE_WORK_TEXT = {
  km: 'សូមរក្សាទុកការងាររបស់អ្នកឥឡូវនេះ។',
  en: 'Save your work now.',
} as const;

export type Mode = 'viewing' | 'control';

export const MODE_CHIPS: Record<Mode, { km: string; en: string; color: 'accent' | 'warning' }> = {
  viewing: { km: 'គ្រូកំពុងមើល', en: 'Teacher is viewing', color: 'accent' },
  control: { km: 'គ្រូកំពុងគ្រប់គ្រង', en: 'Teacher has control', color: 'warning' },
};

export function withSeconds(line: string, seconds: number): string {
  return line.replace('{n}', String(seconds));
}

export function textsFor(locale: Locale): Texts {
  return TEXTS[locale];
}
