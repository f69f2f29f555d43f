// The page's language: chosen once at load, never changed afterwards.

export type Locale = 'km' | 'en';

function asLocale(value: string | null | undefined): Locale | null {
  return value === 'km' || value === 'en' ? value : null;
}

/** The address's `lang` first, then the stored `lab-locale`, else Khmer. */
export function resolveLocale(fromAddress: string | null, fromStorage: string | null): Locale {
  return asLocale(fromAddress) ?? asLocale(fromStorage) ?? 'km';
}

export function addressParam(name: string): string | null {
  try {
    return new URLSearchParams(window.location.search).get(name);
  } catch {
    return null;
  }
}

export function storedSetting(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

let fixed: Locale | null = null;

export const LocaleStore = {
  /** Reads the locale (once) and marks the document with it. */
  init(): Locale {
    if (fixed === null) {
      fixed = resolveLocale(addressParam('lang'), storedSetting('lab-locale'));
      document.documentElement.lang = fixed;
    }
    return fixed;
  },
  get(): Locale {
    return fixed ?? LocaleStore.init();
  },
};

export function useLocale(): Locale {
  return LocaleStore.get();
}

export function otherLocale(locale: Locale): Locale {
  return locale === 'km' ? 'en' : 'km';
}
