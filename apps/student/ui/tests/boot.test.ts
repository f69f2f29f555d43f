import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ThemeStore } from '../src/theme';

// A media query whose answer the test flips, like the system switching dark mode.
function systemDarkMode(dark: boolean) {
  const listeners = new Set<(e: MediaQueryListEvent) => void>();
  const query = {
    matches: dark,
    media: '(prefers-color-scheme: dark)',
    addEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.add(l),
    removeEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.delete(l),
  };
  vi.spyOn(window, 'matchMedia').mockImplementation(() => query as unknown as MediaQueryList);
  return {
    switchTo(next: boolean) {
      query.matches = next;
      for (const l of listeners) l({ matches: next } as MediaQueryListEvent);
    },
    listeners,
  };
}

const root = document.documentElement;

function rootTheme() {
  return {
    dark: root.classList.contains('dark'),
    dataTheme: root.dataset.theme,
    colorScheme: root.style.colorScheme,
  };
}

describe('theme', () => {
  let stop: () => void = () => {};
  beforeEach(() => {
    localStorage.clear();
    root.className = '';
    delete root.dataset.theme;
    root.style.colorScheme = '';
  });
  afterEach(() => stop());

  it('follows the system without a stored setting, live', () => {
    const system = systemDarkMode(true);
    stop = ThemeStore.start();
    expect(rootTheme()).toEqual({ dark: true, dataTheme: 'dark', colorScheme: 'dark' });
    system.switchTo(false);
    expect(rootTheme()).toEqual({ dark: false, dataTheme: 'light', colorScheme: 'light' });
    stop();
    expect(system.listeners.size).toBe(0);
  });

  it('keeps a stored "light" whatever the system does', () => {
    localStorage.setItem('lab-theme', 'light');
    const system = systemDarkMode(true);
    stop = ThemeStore.start();
    expect(rootTheme().dataTheme).toBe('light');
    system.switchTo(true);
    expect(rootTheme()).toEqual({ dark: false, dataTheme: 'light', colorScheme: 'light' });
    expect(system.listeners.size).toBe(0);
  });

  it('falls back to "system" when the stored value is unknown or storage fails', () => {
    localStorage.setItem('lab-theme', 'purple');
    systemDarkMode(true);
    stop = ThemeStore.start();
    expect(rootTheme().dataTheme).toBe('dark');

    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    systemDarkMode(false);
    stop = ThemeStore.start();
    expect(rootTheme().dataTheme).toBe('light');
  });
});

describe('locale', () => {
  beforeEach(() => {
    vi.resetModules();
    localStorage.clear();
    root.lang = 'en';
  });

  async function bootWith(address: string) {
    window.history.replaceState(null, '', address);
    const { LocaleStore } = await import('../src/locale');
    return LocaleStore.init();
  }

  it.each([
    ['/?lang=en', 'km', 'en'],
    ['/?lang=km', 'en', 'km'],
    ['/', 'en', 'en'],
    ['/', 'fr', 'km'],
    ['/', null, 'km'],
    ['/?lang=xx', null, 'km'],
  ])('address %s with stored %j gives a %s page', async (address, stored, locale) => {
    if (stored !== null) localStorage.setItem('lab-locale', stored);
    expect(await bootWith(address)).toBe(locale);
    expect(root.lang).toBe(locale);
  });

  it('is fixed at load and never written to storage', async () => {
    localStorage.setItem('lab-locale', 'en');
    window.history.replaceState(null, '', '/');
    const { LocaleStore } = await import('../src/locale');
    expect(LocaleStore.init()).toBe('en');
    localStorage.setItem('lab-locale', 'km');
    expect(LocaleStore.get()).toBe('en');
    expect(localStorage.getItem('lab-locale')).toBe('km');
  });

  it('reads as Khmer when storage cannot be read', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    expect(await bootWith('/')).toBe('km');
  });
});
