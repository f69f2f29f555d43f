import { describe, expect, it } from 'vitest';
import { errorText, slideBytes } from '../src/bridge';
import { formatDate, formatSize, formatTime, secondsLeft } from '../src/format';
import { resolveLocale } from '../src/locale';
import { sampleView } from '../src/sample';
import { asSessionView } from '../src/subscriptions';
import { KHMER_MONTHS, KHMER_WEEKDAYS, TEXTS } from '../src/texts';
import { resolveTheme, resolveThemeSetting } from '../src/theme';
import { viewForAddress, viewForLabel } from '../src/view';

describe('choosing the screen', () => {
  it.each([
    ['lock-0', 'lock'],
    ['lock-12', 'lock'],
    ['lock-', 'lock'],
    ['lock-primary', 'lock'],
    ['lock', 'preview'],
    ['locked-0', 'preview'],
    ['message', 'message'],
    ['files', 'files'],
    ['hand', 'hand'],
    ['viewing', 'viewing'],
    ['present', 'present'],
    ['power', 'power'],
    ['control', 'preview'],
    ['preview', 'preview'],
    ['Message', 'preview'],
    ['', 'preview'],
    [null, 'preview'],
  ])('window label %j shows %s', (label, view) => {
    expect(viewForLabel(label)).toBe(view);
  });

  it.each([
    ['lock', 'lock'],
    ['control', 'control'],
    ['power', 'power'],
    ['present', 'present'],
    ['lock-0', 'preview'],
    ['preview', 'preview'],
    ['', 'preview'],
    [null, 'preview'],
  ])('address view %j shows %s', (param, view) => {
    expect(viewForAddress(param)).toBe(view);
  });
});

describe('locale and theme settings', () => {
  it.each([
    ['en', 'km', 'en'],
    ['km', 'en', 'km'],
    [null, 'en', 'en'],
    ['fr', 'en', 'en'],
    [null, 'EN', 'km'],
    [null, 'english', 'km'],
    [null, null, 'km'],
    ['', '', 'km'],
  ])('lang %j with stored %j gives %s', (address, stored, locale) => {
    expect(resolveLocale(address, stored)).toBe(locale);
  });

  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    ['system', 'system'],
    ['Dark', 'system'],
    [null, 'system'],
  ])('stored theme %j is the setting %s', (stored, setting) => {
    expect(resolveThemeSetting(stored)).toBe(setting);
  });

  it('resolves "system" by the dark-mode query and keeps a fixed choice', () => {
    expect(resolveTheme('system', true)).toBe('dark');
    expect(resolveTheme('system', false)).toBe('light');
    expect(resolveTheme('light', true)).toBe('light');
    expect(resolveTheme('dark', false)).toBe('dark');
  });
});

describe('formatters', () => {
  it.each([
    [0, '1 KB'],
    [1, '1 KB'],
    [511, '1 KB'],
    [1536, '2 KB'],
    [48_000, '47 KB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1.0 MB'],
    [2_400_000, '2.3 MB'],
    [9_800_000, '9.3 MB'],
  ])('formatSize(%d) is %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it('writes the local time on a 24-hour clock with leading zeros', () => {
    expect(formatTime(new Date(2025, 2, 4, 9, 5, 59))).toBe('09:05');
    expect(formatTime(new Date(2025, 2, 4, 0, 0))).toBe('00:00');
    expect(formatTime(new Date(2025, 2, 4, 23, 59))).toBe('23:59');
  });

  it('writes the date with Khmer names or in British English, without a year', () => {
    // 2025-03-02 is a Sunday; 2025-12-31 a Wednesday.
    const sunday = new Date(2025, 2, 2, 10, 0);
    const wednesday = new Date(2025, 11, 31, 10, 0);
    expect(formatDate(sunday, 'km')).toBe(`ថ្ងៃ${KHMER_WEEKDAYS[0]} 2 ${KHMER_MONTHS[2]}`);
    expect(formatDate(wednesday, 'km')).toBe('ថ្ងៃពុធ 31 ធ្នូ');
    expect(formatDate(sunday, 'en')).toBe('Sunday 2 March');
    expect(formatDate(wednesday, 'en')).toBe('Wednesday 31 December');
  });

  it.each([
    ['29,001 ms left', 29_001, 30],
    ['exactly 30 s', 30_000, 30],
    ['1 ms left', 1, 1],
    ['due now', 0, 0],
    ['in the past', -5_000, 0],
  ])('secondsLeft with %s is %d', (_, left, seconds) => {
    const now = 1_700_000_000_000;
    expect(secondsLeft({ op: 'restart', at: now + left }, now)).toBe(seconds);
  });

  it('secondsLeft without a notice is 0', () => {
    expect(secondsLeft(null, 5)).toBe(0);
  });
});

describe('the text table', () => {
  const keys = Object.keys(TEXTS.en).sort();
  const khmer = /[\u1780-\u17FF]/;

  it('has the same 21 keys in both languages', () => {
    expect(keys).toHaveLength(21);
    expect(Object.keys(TEXTS.km).sort()).toEqual(keys);
  });

  it('gives every "Other" title the same title of the other language', () => {
    const others = keys.filter((k) => k.endsWith('Other'));
    expect(others.sort()).toEqual(['filesOther', 'fromTeacherOther', 'needHelpOther']);
    for (const key of others) {
      const base = key.slice(0, -'Other'.length) as keyof typeof TEXTS.en;
      expect(TEXTS.km[key as keyof typeof TEXTS.km]).toBe(TEXTS.en[base]);
      expect(TEXTS.en[key as keyof typeof TEXTS.en]).toBe(TEXTS.km[base]);
    }
  });

  it('holds each line in its own language', () => {
    for (const key of keys) {
      const k = key as keyof typeof TEXTS.en;
      const otherTitle = key.endsWith('Other');
      expect(TEXTS.km[k], `km.${key}`).not.toBe('');
      expect(khmer.test(TEXTS.km[k]), `km.${key}`).toBe(!otherTitle);
      expect(khmer.test(TEXTS.en[k]), `en.${key}`).toBe(otherTitle);
    }
    expect(TEXTS.km.savedIn).toContain('Documents › Pelgra Lab');
    expect(TEXTS.en.savedIn).toContain('Documents › Pelgra Lab');
  });

  it('names seven weekdays and twelve months', () => {
    expect(KHMER_WEEKDAYS).toHaveLength(7);
    expect(KHMER_MONTHS).toHaveLength(12);
    expect(new Set([...KHMER_WEEKDAYS, ...KHMER_MONTHS]).size).toBe(19);
  });
});

describe('sample view of the browser preview', () => {
  const now = 1_700_000_000_000;
  const from = (params: Record<string, string>) => sampleView((name) => params[name] ?? null, now);

  it('is a connected, watched lab with nothing else set', () => {
    const v = from({});
    expect(v.connected).toBe(true);
    expect(v.status).toMatchObject({
      lab: 'Computer Lab 1',
      watched: true,
      blank: false,
      presenting: null,
      power: null,
      controlled: false,
      blocked: [],
    });
  });

  it.each([
    [{ blank: '1' }, { blank: true }],
    [{ blank: 'true' }, { blank: false }],
    [{ present: '1' }, { presenting: 'full_screen' }],
    [{ view: 'power' }, { power: { op: 'restart', at: now + 30_000 } }],
    [{ power: '1', view: 'lock' }, { power: { op: 'restart', at: now + 30_000 } }],
    [{ view: 'control' }, { controlled: true, power: null }],
  ])('address %j sets %j', (params, expected) => {
    expect(from(params).status).toMatchObject(expected);
  });
});

describe('values from the app', () => {
  it('accepts a view and fills members the app left out', () => {
    const v = asSessionView({ status: { lab: 'Lab 2', locked: true }, connected: true });
    expect(v?.status.lab).toBe('Lab 2');
    expect(v?.status.power).toBeNull();
    expect(v?.status.blocked).toEqual([]);
    expect(v?.connected).toBe(true);
  });

  it.each([null, 'text', 42, [], {}, { status: null }, { status: [] }])(
    'ignores %j as a view',
    (value) => {
      expect(asSessionView(value)).toBeNull();
    },
  );

  it('takes slide bytes from a typed array, a buffer or a byte list, else none', () => {
    expect(slideBytes(new Uint8Array([0xff, 0xd8]))).toEqual(new Uint8Array([0xff, 0xd8]));
    expect(slideBytes(new Uint8Array([1, 2, 3]).buffer)).toEqual(new Uint8Array([1, 2, 3]));
    expect(slideBytes(new DataView(new Uint8Array([9, 8, 7]).buffer, 1, 2))).toEqual(
      new Uint8Array([8, 7]),
    );
    expect(slideBytes([255, 216])).toEqual(new Uint8Array([255, 216]));
    expect(slideBytes(null)).toHaveLength(0);
    expect(slideBytes([256])).toHaveLength(0);
    expect(slideBytes('ffd8')).toHaveLength(0);
  });

  it('turns any failure into text', () => {
    expect(errorText('not connected to Pelgra Lab on this PC')).toBe(
      'not connected to Pelgra Lab on this PC',
    );
    expect(errorText(new Error('boom'))).toBe('boom');
    expect(errorText({ message: 'refused' })).toBe('refused');
    expect(errorText(7)).toBe('7');
  });
});
