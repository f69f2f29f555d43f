import { deferred, fake } from './support/fakeBridge';
import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it } from 'vitest';
import { FilesView } from '../src/screens/FilesView';
import { HandCard } from '../src/screens/HandCard';
import { LockView } from '../src/screens/LockView';
import { MessageView } from '../src/screens/MessageView';
import { ViewingView } from '../src/screens/ViewingView';
import { viewWith } from './support/views';

localStorage.setItem('lab-locale', 'en');

const flush = () => act(async () => {});
const sendView = (...args: Parameters<typeof viewWith>) =>
  act(() => fake.emit('lab://view', viewWith(...args)));

beforeEach(() => fake.reset());

describe('hand card in the app', () => {
  const raiseButton = () => screen.getByRole('button', { name: 'Raise Hand' });

  it('sends one call at a time and turns only when the status says so', async () => {
    const user = userEvent.setup();
    fake.answer('view', viewWith({}, true));
    const call = deferred();
    fake.answer('raise_hand', () => call.promise);
    render(<HandCard />);
    await flush();

    await user.type(screen.getByRole('textbox'), '  stuck on task 3 ');
    await user.click(raiseButton());
    expect(raiseButton()).toBeDisabled();
    await user.click(raiseButton());
    expect(fake.invoked.filter((c) => c.command === 'raise_hand')).toEqual([
      { command: 'raise_hand', args: { note: 'stuck on task 3' } },
    ]);

    await act(async () => call.resolve(null));
    expect(raiseButton()).toBeEnabled();
    expect(screen.queryByText('Hand raised')).toBeNull();

    sendView({ hand_raised: true, hand_note: 'stuck on task 3' });
    expect(screen.getByText('Hand raised')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Lower Hand' })).toBeEnabled();
    await user.click(screen.getByRole('button', { name: 'Close' }));
    expect(fake.invoked.at(-1)).toEqual({ command: 'close_window', args: {} });
  });

  it('empties the note after its own lower, but not when the teacher lowers the hand', async () => {
    const user = userEvent.setup();
    fake.answer('view', viewWith({}, true));
    render(<HandCard />);
    await flush();
    await user.type(screen.getByRole('textbox'), 'printer');

    sendView({ hand_raised: true });
    sendView({ hand_raised: false });
    expect(screen.getByRole('textbox')).toHaveValue('printer');

    sendView({ hand_raised: true });
    await user.click(screen.getByRole('button', { name: 'Lower Hand' }));
    expect(fake.invoked.at(-1)).toEqual({ command: 'lower_hand', args: {} });
    sendView({ hand_raised: false });
    expect(screen.getByRole('textbox')).toHaveValue('');
  });

  it('shows a failure while connected, and only the not-connected line otherwise', async () => {
    const user = userEvent.setup();
    fake.answer('view', viewWith({}, true));
    fake.answer('raise_hand', () => Promise.reject('Pelgra Lab on this PC is busy; try again'));
    render(<HandCard />);
    await flush();

    await user.click(raiseButton());
    expect(screen.getByText('Pelgra Lab on this PC is busy; try again')).toBeInTheDocument();

    sendView({}, false);
    expect(screen.queryByText('Pelgra Lab on this PC is busy; try again')).toBeNull();
    expect(screen.getByText('Not connected to your teacher yet.')).toBeInTheDocument();
    expect(raiseButton()).toBeDisabled();

    sendView({ hand_raised: true }, false);
    expect(screen.getByRole('button', { name: 'Lower Hand' })).toBeEnabled();
  });

  it('is not connected until the app first answers', async () => {
    fake.answer('view', () => deferred().promise);
    render(<HandCard />);
    await flush();
    expect(screen.getByText('Not connected to your teacher yet.')).toBeInTheDocument();
    expect(raiseButton()).toBeDisabled();
  });
});

describe('files screen in the app', () => {
  const files = [
    {
      id: 'x-0',
      name: 'Report <b>final</b>.pdf',
      size: 2_400_000,
      from: 'Dara',
      at: Date.UTC(2025, 0, 1, 14, 7),
      opens: true,
    },
    { id: 'x-1', name: 'setup.exe', size: 100, from: 'Dara', at: 0, opens: false },
  ];

  it('shows a failed action as an alert until the next action succeeds', async () => {
    const user = userEvent.setup();
    fake.answer('received_files', files);
    fake.answer('open_received', () =>
      Promise.reject('cannot open it with xdg-open: No such file or directory'),
    );
    render(<FilesView />);
    await flush();

    const first = screen.getByText('Report <b>final</b>.pdf').closest('li')!;
    expect(within(first).getByText('Dara · 2.3 MB · 14:07')).toBeInTheDocument();
    await user.click(within(first).getByRole('button', { name: 'Open' }));
    expect(screen.getByRole('alert')).toHaveTextContent(
      'cannot open it with xdg-open: No such file or directory',
    );
    expect(screen.queryByText('Saved in Documents › Pelgra Lab')).toBeNull();

    const second = screen.getByText('setup.exe').closest('li')!;
    expect(within(second).queryByRole('button', { name: 'Open' })).toBeNull();
    expect(
      within(second).getByText("This kind of file doesn't open here. Find it in the folder."),
    ).toBeInTheDocument();
    await user.click(within(second).getByRole('button', { name: 'Show in Folder' }));
    expect(fake.invoked.at(-1)).toEqual({ command: 'show_received', args: { id: 'x-1' } });
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText('Saved in Documents › Pelgra Lab')).toBeInTheDocument();

    await user.click(screen.getByRole('button', { name: 'Close' }));
    expect(fake.invoked.at(-1)).toEqual({ command: 'dismiss_files', args: {} });
  });

  it('shows the header, an empty list and the saved-in line with no files', async () => {
    fake.answer('received_files', []);
    render(<FilesView />);
    await flush();
    expect(screen.getByText('Files from your teacher')).toBeInTheDocument();
    expect(screen.getByText('ឯកសារពីគ្រូ')).toHaveAttribute('lang', 'km');
    expect(screen.getByRole('list')).toBeEmptyDOMElement();
    expect(screen.getByText('Saved in Documents › Pelgra Lab')).toBeInTheDocument();
  });
});

describe("the teacher's texts", () => {
  const markup = '<b>Stop</b> <img src=x onerror="window.__pwned=1">\nline two';

  it('are shown as text on the lock screen and in messages', async () => {
    fake.answer('view', viewWith({ locked: true, lock_message: markup }));
    fake.answer('messages', [{ id: 'm', text: markup, at: 0 }]);
    const lock = render(<LockView />);
    await flush();
    const heading = screen.getByRole('heading', { level: 1 });
    expect(heading.textContent).toBe(markup);
    expect(heading.querySelector('b, img')).toBeNull();
    lock.unmount();

    render(<MessageView />);
    await flush();
    const item = screen.getByRole('listitem');
    expect(item).toHaveTextContent('<b>Stop</b>');
    expect(item.querySelector('b, img')).toBeNull();
  });
});

describe('lock window', () => {
  it('turns into the teacher screen while presenting full screen, and back', async () => {
    fake.answer('view', viewWith({ locked: true, lab: 'Lab 3' }));
    render(<LockView />);
    await flush();
    expect(screen.getByText('Lab 3')).toBeInTheDocument();

    sendView({ locked: true, lab: 'Lab 3', presenting: 'window' });
    expect(screen.getByText('Lab 3')).toBeInTheDocument();

    sendView({ locked: true, lab: 'Lab 3', presenting: 'full_screen' });
    await flush();
    expect(screen.queryByText('Lab 3')).toBeNull();
    expect(screen.getByText("Your teacher's screen appears soon.")).toBeInTheDocument();
    expect(fake.listeners('lab://slide')).toBe(1);

    sendView({ locked: true, lab: 'Lab 3' });
    expect(screen.getByText('Lab 3')).toBeInTheDocument();
    expect(fake.listeners('lab://slide')).toBe(0);
  });

  it('shows the countdown over the lock screen with its own subscription', async () => {
    fake.answer(
      'view',
      viewWith({ locked: true, power: { op: 'shutdown', at: Date.now() + 10_000 } }),
    );
    render(<LockView />);
    await flush();
    expect(screen.getByRole('alert')).toHaveTextContent(/This PC shuts down in (9|10) seconds/);
    expect(fake.invoked.filter((c) => c.command === 'view')).toHaveLength(2);
    expect(fake.listeners('lab://view')).toBe(2);

    sendView({ locked: true });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it("shows the countdown over the teacher's screen too", async () => {
    const power = { op: 'restart', at: Date.now() + 10_000 } as const;
    fake.answer('view', viewWith({ presenting: 'full_screen', power }));
    render(<LockView />);
    await flush();
    expect(screen.getByText("Your teacher's screen appears soon.")).toBeInTheDocument();
    expect(screen.getByRole('alert')).toHaveTextContent(/This PC restarts in (9|10) seconds/);

    sendView({ presenting: 'full_screen' });
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText("Your teacher's screen appears soon.")).toBeInTheDocument();
  });
});

describe('cards with equal ids', () => {
  const texts = () =>
    screen
      .getAllByRole('listitem')
      .map((li) => li.querySelector('[data-part="text"]')!.textContent);
  const names = () =>
    screen
      .getAllByRole('listitem')
      .map((li) => li.querySelector('[data-part="name"]')!.textContent);

  it('keeps every message, in order, as the list changes', async () => {
    fake.answer('messages', [
      { id: 'm', text: 'one', at: 0 },
      { id: 'm', text: 'two', at: 0 },
    ]);
    render(<MessageView />);
    await flush();
    expect(texts()).toEqual(['one', 'two']);

    act(() =>
      fake.emit('lab://messages', [
        { id: 'n', text: 'three', at: 0 },
        { id: 'm', text: 'one', at: 0 },
        { id: 'm', text: 'two', at: 0 },
      ]),
    );
    expect(texts()).toEqual(['three', 'one', 'two']);
    act(() => fake.emit('lab://messages', [{ id: 'm', text: 'two', at: 0 }]));
    expect(texts()).toEqual(['two']);

    // The button names the id; the app acts on the first entry with it.
    await userEvent.setup().click(screen.getByRole('button', { name: 'OK' }));
    expect(fake.invoked.at(-1)).toEqual({ command: 'dismiss_message', args: { id: 'm' } });
  });

  it('keeps a share offered again beside the first', async () => {
    const file = (name: string) => ({ id: 's-0', name, size: 1, from: 'Dara', at: 0, opens: true });
    fake.answer('received_files', [file('a.pdf')]);
    render(<FilesView />);
    await flush();
    act(() => fake.emit('lab://files', [file('a (1).pdf'), file('a.pdf')]));
    expect(names()).toEqual(['a (1).pdf', 'a.pdf']);
    const other = { ...file('b.pdf'), id: 't-0' };
    act(() => fake.emit('lab://files', [other, file('a (1).pdf'), file('a.pdf')]));
    expect(names()).toEqual(['b.pdf', 'a (1).pdf', 'a.pdf']);
  });
});

describe('viewing window', () => {
  it('switches between viewing and control without a reload, on a transparent page', async () => {
    render(<ViewingView />);
    await flush();
    expect(document.body.style.background).toBe('transparent');
    expect(document.documentElement.style.background).toBe('transparent');

    sendView({ controlled: false });
    expect(screen.getByRole('status')).toHaveTextContent('Teacher is viewing');
    expect(screen.getByRole('status')).toHaveClass('chip--accent');
    sendView({ controlled: true });
    expect(screen.getByRole('status')).toHaveTextContent('Teacher has control');
    expect(screen.getByRole('status')).toHaveClass('chip--warning');
  });
});
