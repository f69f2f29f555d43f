// The colour theme: a stored setting, resolved against the system's dark mode.

import { storedSetting } from './locale';

export type ThemeSetting = 'system' | 'light' | 'dark';
export type Theme = 'light' | 'dark';

const DARK_QUERY = '(prefers-color-scheme: dark)';

export function resolveThemeSetting(stored: string | null): ThemeSetting {
  return stored === 'system' || stored === 'light' || stored === 'dark' ? stored : 'system';
}

export function resolveTheme(setting: ThemeSetting, systemDark: boolean): Theme {
  if (setting === 'system') return systemDark ? 'dark' : 'light';
  return setting;
}

export function applyTheme(root: HTMLElement, theme: Theme): void {
  root.classList.toggle('dark', theme === 'dark');
  root.dataset.theme = theme;
  root.style.colorScheme = theme;
}

export const ThemeStore = {
  /**
   * Applies the theme to the document root and, under "system", follows the system's
   * dark mode from then on. Returns a function that stops following it.
   */
  start(win: Window = window): () => void {
    const setting = resolveThemeSetting(storedSetting('lab-theme'));
    const root = win.document.documentElement;
    const query = typeof win.matchMedia === 'function' ? win.matchMedia(DARK_QUERY) : null;
    applyTheme(root, resolveTheme(setting, query?.matches ?? false));
    if (setting !== 'system' || !query) return () => {};
    const follow = (e: MediaQueryListEvent) => applyTheme(root, resolveTheme('system', e.matches));
    query.addEventListener('change', follow);
    return () => query.removeEventListener('change', follow);
  },
};
