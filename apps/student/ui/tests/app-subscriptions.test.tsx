import { deferred, fake } from './support/fakeBridge';
import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../src/App';
import { IN_APP } from '../src/bridge';
import { actOnReceived, setHand } from '../src/commands';
import { PresentView } from '../src/screens/PresentView';
import { useMessages, useSessionView } from '../src/subscriptions';
import { viewWith } from './support/views';

localStorage.setItem('lab-locale', 'en');

function LabName() {
  const view = useSessionView();
  return <p data-testid="lab">{view.status.lab ?? '(none)'}</p>;
}

const flush = () => act(async () => {});

beforeEach(() => fake.reset());

it('runs as the app when the shell put its bridge on the page', () => {
  expect(IN_APP).toBe(true);
});

describe('subscriptions', () => {
  it('listen first, then ask, without waiting for the listen to complete', async () => {
    fake.listenMode = 'hold';
    render(<LabName />);
    await flush();
    expect(fake.log).toEqual(['listen lab://view', 'invoke view']);
  });

  it('start from an empty view inside the app, not the sample lab', async () => {
    const answer = deferred();
    fake.answer('view', () => answer.promise);
    render(<LabName />);
    await flush();
    expect(screen.getByTestId('lab')).toHaveTextContent('(none)');
    await act(async () => answer.resolve(viewWith({ lab: 'Room 7' })));
    expect(screen.getByTestId('lab')).toHaveTextContent('Room 7');
  });

  it('take the answer and each event whole, in the order they arrive', async () => {
    const answer = deferred();
    fake.answer('view', () => answer.promise);
    render(<LabName />);
    await flush();
    act(() => fake.emit('lab://view', viewWith({ lab: 'from event' })));
    expect(screen.getByTestId('lab')).toHaveTextContent('from event');
    await act(async () => answer.resolve(viewWith({ lab: 'late answer' })));
    expect(screen.getByTestId('lab')).toHaveTextContent('late answer');
    act(() => fake.emit('lab://view', viewWith({ lab: null })));
    expect(screen.getByTestId('lab')).toHaveTextContent('(none)');
  });

  it('accept a payload that arrives as JSON text and ignore one of the wrong shape', async () => {
    render(<LabName />);
    await flush();
    act(() => fake.emit('lab://view', JSON.stringify(viewWith({ lab: 'as text' }))));
    expect(screen.getByTestId('lab')).toHaveTextContent('as text');
    act(() => fake.emit('lab://view', null));
    act(() => fake.emit('lab://view', { connected: true }));
    expect(screen.getByTestId('lab')).toHaveTextContent('as text');
  });

  it('undo a listen that completes after the screen went away, and drop late answers', async () => {
    fake.listenMode = 'hold';
    const answer = deferred();
    fake.answer('view', () => answer.promise);
    const { unmount } = render(<LabName />);
    await flush();
    unmount();
    await act(async () => {
      fake.release();
      answer.resolve(viewWith({ lab: 'too late' }));
    });
    expect(fake.unlistened).toEqual(['lab://view']);
    expect(fake.listeners('lab://view')).toBe(0);
  });

  it('end with the screen', async () => {
    const { unmount } = render(<LabName />);
    await flush();
    expect(fake.listeners('lab://view')).toBe(1);
    unmount();
    expect(fake.listeners('lab://view')).toBe(0);
  });

  it('keep the command answer when the window may not listen', async () => {
    fake.listenMode = 'refuse';
    fake.answer('view', viewWith({ lab: 'answered once' }));
    render(<LabName />);
    await flush();
    expect(screen.getByTestId('lab')).toHaveTextContent('answered once');
  });

  it('leave the value as it was when the command fails', async () => {
    fake.answer('view', () => Promise.reject('boom'));
    render(<LabName />);
    await flush();
    expect(screen.getByTestId('lab')).toHaveTextContent('(none)');
    act(() => fake.emit('lab://view', viewWith({ lab: 'after failure' })));
    expect(screen.getByTestId('lab')).toHaveTextContent('after failure');
  });

  it('dismiss a message through the app and wait for its new list', async () => {
    const two = [
      { id: 'a', text: 'first', at: 0 },
      { id: 'b', text: 'second', at: 0 },
    ];
    fake.answer('messages', two);
    function Inbox() {
      const [messages, dismiss] = useMessages();
      return (
        <button type="button" onClick={() => dismiss('a')}>
          {messages.map((m) => m.text).join(',')}
        </button>
      );
    }
    render(<Inbox />);
    await flush();
    expect(fake.log.slice(0, 2)).toEqual(['listen lab://messages', 'invoke messages']);
    const button = screen.getByRole('button');
    expect(button).toHaveTextContent('first,second');
    act(() => button.click());
    expect(fake.invoked.at(-1)).toEqual({ command: 'dismiss_message', args: { id: 'a' } });
    expect(button).toHaveTextContent('first,second');
    act(() => fake.emit('lab://messages', [two[1]]));
    expect(button).toHaveTextContent('second');
  });
});

describe('the teacher-screen picture', () => {
  let made: string[];
  let revoked: string[];
  beforeEach(() => {
    made = [];
    revoked = [];
    URL.createObjectURL = vi.fn((blob: Blob) => {
      expect(blob.type).toBe('image/jpeg');
      const url = `blob:slide-${made.length + 1}`;
      made.push(url);
      return url;
    });
    URL.revokeObjectURL = vi.fn((url: string) => void revoked.push(url));
  });
  afterEach(() => {
    // jsdom has neither; leave nothing behind for other files.
    delete (URL as { createObjectURL?: unknown }).createObjectURL;
    delete (URL as { revokeObjectURL?: unknown }).revokeObjectURL;
  });

  const jpeg = (n: number) => new Uint8Array([0xff, 0xd8, 0xff, n]);
  const picture = () => screen.queryByRole('img');

  it('shows each new slide, revokes the one it replaces and ignores empty answers', async () => {
    const answers: unknown[] = [new Uint8Array(0), jpeg(1), jpeg(2), null, new Uint8Array(0)];
    fake.answer('slide', () => answers.shift());
    const { unmount } = render(<PresentView />);
    await flush();
    expect(fake.log).toEqual(['listen lab://slide', 'invoke slide']);
    expect(picture()).toBeNull();
    expect(screen.getByText("Your teacher's screen appears soon.")).toBeInTheDocument();

    await act(async () => fake.emit('lab://slide', 1));
    expect(picture()).toHaveAttribute('src', 'blob:slide-1');
    expect(picture()).toHaveAttribute('alt', "Your teacher's screen");

    await act(async () => fake.emit('lab://slide', 2));
    expect(picture()).toHaveAttribute('src', 'blob:slide-2');
    expect(revoked).toEqual(['blob:slide-1']);

    await act(async () => fake.emit('lab://slide', 3));
    await act(async () => fake.emit('lab://slide', 4));
    expect(picture()).toHaveAttribute('src', 'blob:slide-2');

    unmount();
    expect(revoked).toEqual(['blob:slide-1', 'blob:slide-2']);
    expect(fake.listeners('lab://slide')).toBe(0);
  });

  it('drops a slide that arrives after the screen went away', async () => {
    const answer = deferred();
    fake.answer('slide', () => answer.promise);
    const { unmount } = render(<PresentView />);
    await flush();
    unmount();
    await act(async () => answer.resolve(jpeg(9)));
    expect(made).toEqual([]);
  });
});

describe('commands', () => {
  it.each([
    ['  need a pen  ', 'need a pen'],
    ['   ', null],
    ['', null],
    [null, null],
    ['\u00a0\tline one\nline two\u2003', 'line one\nline two'],
  ])('raise with note %j sends %j', async (note, sent) => {
    expect(await setHand(true, note)).toBeNull();
    expect(fake.invoked).toEqual([{ command: 'raise_hand', args: { note: sent } }]);
  });

  it('lowers without arguments and returns the failure as text', async () => {
    fake.answer('lower_hand', () => Promise.reject('not connected to Pelgra Lab on this PC'));
    expect(await setHand(false, 'kept')).toBe('not connected to Pelgra Lab on this PC');
    expect(fake.invoked).toEqual([{ command: 'lower_hand', args: {} }]);
  });

  it('opens a file or shows its folder', async () => {
    fake.answer('open_received', () => Promise.reject(new Error('open it from its folder')));
    expect(await actOnReceived('s-1', false)).toBe('open it from its folder');
    expect(await actOnReceived('s-1', true)).toBeNull();
    expect(fake.invoked).toEqual([
      { command: 'open_received', args: { id: 's-1' } },
      { command: 'show_received', args: { id: 's-1' } },
    ]);
  });

  it.each([
    ['lock-1', 'lock'],
    ['power', 'power'],
    ['hand', 'hand'],
    ['some-window', 'preview'],
  ])('window %s reports its screen %s as drawn, once', async (label, screenName) => {
    fake.label = label;
    const { rerender } = render(<App />);
    await flush();
    rerender(<App />);
    await flush();
    const drawn = fake.invoked.filter((c) => c.command === 'drawn');
    expect(drawn).toEqual([{ command: 'drawn', args: { screen: screenName } }]);
  });
});
