// Which screen this page draws: the window's label in the app, the address in a browser.

import { IN_APP, currentLabel } from './bridge';
import { addressParam } from './locale';
import type { ViewName } from './types';

const LABEL_VIEWS: readonly ViewName[] = [
  'message',
  'files',
  'hand',
  'viewing',
  'present',
  'power',
];
const ADDRESS_VIEWS: readonly ViewName[] = [
  'lock',
  'message',
  'files',
  'hand',
  'viewing',
  'present',
  'power',
  'control',
];

export function viewForLabel(label: string | null): ViewName {
  if (label === null) return 'preview';
  if (label.startsWith('lock-')) return 'lock';
  return (LABEL_VIEWS as readonly string[]).includes(label) ? (label as ViewName) : 'preview';
}

export function viewForAddress(param: string | null): ViewName {
  return param !== null && (ADDRESS_VIEWS as readonly string[]).includes(param)
    ? (param as ViewName)
    : 'preview';
}

export function currentView(): ViewName {
  return IN_APP ? viewForLabel(currentLabel()) : viewForAddress(addressParam('view'));
}
