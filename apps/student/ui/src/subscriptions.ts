// The app's data in a screen: fetched whole by a command when the screen is shown and
// replaced whole by each event that follows, in arrival order.

import { useCallback, useEffect, useState } from 'react';
import { IN_APP, invoke, listen, slideBytes, unlistenQuietly, type Unlisten } from './bridge';
import { addressParam } from './locale';
import { EMPTY_VIEW, sampleFiles, sampleMessages, sampleView } from './sample';
import type { ReceivedFile, SessionView, TeacherMessage } from './types';

interface Samples {
  view: SessionView;
  messages: TeacherMessage[];
  files: ReceivedFile[];
}

let samples: Samples | null = null;

/** The browser preview's data, made once per page load. */
export function previewSamples(): Samples {
  if (samples === null) {
    const now = Date.now();
    samples = {
      view: sampleView(addressParam, now),
      messages: sampleMessages(now),
      files: sampleFiles(now),
    };
  }
  return samples;
}

// Answers and payloads come from the app; a value of the wrong shape is ignored rather
// than allowed to break the screen.
export function asSessionView(value: unknown): SessionView | null {
  if (!value || typeof value !== 'object') return null;
  const status = (value as { status?: unknown }).status;
  if (!status || typeof status !== 'object' || Array.isArray(status)) return null;
  return {
    status: { ...EMPTY_VIEW.status, ...(status as Partial<SessionView['status']>) },
    connected: (value as { connected?: unknown }).connected === true,
  };
}

function asList<T extends { id: string }>(value: unknown): T[] | null {
  if (!Array.isArray(value)) return null;
  return value.filter(
    (e): e is T => !!e && typeof e === 'object' && typeof (e as { id?: unknown }).id === 'string',
  );
}

/**
 * Listens to `event` first and, without waiting for that, calls `command`; the answer
 * and every payload replace the value. Ends when the screen goes away: a handle that
 * arrives after that is undone at once, and late answers are dropped.
 */
function useAppValue<T>(
  initial: () => T,
  event: string,
  command: string,
  accept: (value: unknown) => T | null,
): [T, (update: (old: T) => T) => void] {
  const [value, setValue] = useState<T>(initial);
  useEffect(() => {
    if (!IN_APP) return;
    let gone = false;
    let unlisten: Unlisten | null = null;
    const take = (incoming: unknown) => {
      if (gone) return;
      const next = accept(incoming);
      if (next !== null) setValue(next);
    };
    listen(event, take).then(
      (handle) => {
        if (gone) unlistenQuietly(handle);
        else unlisten = handle;
      },
      () => {
        // A window the app does not let subscribe keeps only the command's answer.
      },
    );
    invoke(command).then(take, () => {
      // A failed fetch leaves the value as it was.
    });
    return () => {
      gone = true;
      unlistenQuietly(unlisten);
      unlisten = null;
    };
  }, [event, command, accept]);
  return [value, setValue];
}

export function useSessionView(): SessionView {
  const [view] = useAppValue<SessionView>(
    () => (IN_APP ? EMPTY_VIEW : previewSamples().view),
    'lab://view',
    'view',
    asSessionView,
  );
  return view;
}

export function useMessages(): [TeacherMessage[], (id: string) => void] {
  const [messages, update] = useAppValue<TeacherMessage[]>(
    () => (IN_APP ? [] : previewSamples().messages),
    'lab://messages',
    'messages',
    asList,
  );
  const dismiss = useCallback(
    (id: string) => {
      if (IN_APP) {
        // The app answers with a shortened "lab://messages"; the list waits for it.
        invoke('dismiss_message', { id }).catch(() => {});
      } else {
        update((old) => old.filter((m) => m.id !== id));
      }
    },
    [update],
  );
  return [messages, dismiss];
}

export function useReceivedFiles(): ReceivedFile[] {
  const [files] = useAppValue<ReceivedFile[]>(
    () => (IN_APP ? [] : previewSamples().files),
    'lab://files',
    'received_files',
    asList,
  );
  return files;
}

/**
 * Object URL of the latest picture of the teacher's screen, or null. Each picture is one
 * object URL; the one it replaces is revoked, and the last one when the screen goes away.
 */
export function useSlide(): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (!IN_APP) return;
    let gone = false;
    let unlisten: Unlisten | null = null;
    let shown: string | null = null;
    const fetchSlide = () => {
      invoke('slide').then(
        (answer) => {
          if (gone) return;
          const bytes = slideBytes(answer);
          if (bytes.length === 0) return;
          const next = URL.createObjectURL(new Blob([bytes as BlobPart], { type: 'image/jpeg' }));
          if (shown !== null) URL.revokeObjectURL(shown);
          shown = next;
          setUrl(next);
        },
        () => {},
      );
    };
    listen('lab://slide', () => {
      if (!gone) fetchSlide();
    }).then(
      (handle) => {
        if (gone) unlistenQuietly(handle);
        else unlisten = handle;
      },
      () => {},
    );
    fetchSlide();
    return () => {
      gone = true;
      unlistenQuietly(unlisten);
      unlisten = null;
      if (shown !== null) URL.revokeObjectURL(shown);
      shown = null;
    };
  }, []);
  return url;
}

/** The date and time the screen was shown, renewed every `intervalMs`. */
export function useClock(intervalMs = 5000): Date {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const timer = setInterval(() => setNow(new Date()), intervalMs);
    return () => clearInterval(timer);
  }, [intervalMs]);
  return now;
}
