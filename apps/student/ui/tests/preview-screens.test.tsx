// The page in a plain browser: no bridge, sample data, the screen from the address.
import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { App } from '../src/App';
import { IN_APP } from '../src/bridge';
import { Logo } from '../src/components/Logo';
import { LockScreen } from '../src/screens/LockScreen';

const LOADED_AT = new Date(2025, 5, 16, 14, 7, 0).getTime();

beforeAll(() => {
  localStorage.setItem('lab-locale', 'en');
  // The samples are made once, at the first screen: a blank lock with a pending restart.
  window.history.replaceState(null, '', '/?view=lock&blank=1&power=1');
  vi.useFakeTimers({ now: LOADED_AT });
});

afterEach(() => vi.clearAllTimers());

it('runs as the browser preview without a bridge', () => {
  expect(IN_APP).toBe(false);
});

describe('power countdown', () => {
  it('counts down from 30 each second and stays at 0', () => {
    render(<App view="power" />);
    const line = () => screen.getByRole('alert').querySelector('[lang="en"]')!.textContent;
    expect(line()).toBe('This PC restarts in 30 seconds');
    expect(screen.getByRole('alert')).toHaveTextContent('កុំព្យូទ័រនេះនឹងចាប់ផ្ដើមឡើងវិញក្នុងរយៈពេល 30 វិនាទី');

    act(() => {
      vi.advanceTimersByTime(500);
    });
    expect(line()).toBe('This PC restarts in 30 seconds');
    act(() => {
      vi.advanceTimersByTime(500);
    });
    expect(line()).toBe('This PC restarts in 29 seconds');
    act(() => {
      vi.advanceTimersByTime(28_000);
    });
    expect(line()).toBe('This PC restarts in 1 seconds');
    act(() => {
      vi.advanceTimersByTime(1_000);
    });
    expect(line()).toBe('This PC restarts in 0 seconds');
    act(() => {
      vi.advanceTimersByTime(60_000);
    });
    expect(line()).toBe('This PC restarts in 0 seconds');
  });
});

describe('lock screen', () => {
  it('on the blank face shows only the dim lock on black, with the countdown over it', () => {
    render(<App view="lock" />);
    const face = screen.getByRole('img', { name: 'សូមមើលមកគ្រូ · Eyes on the teacher' });
    expect(face).toHaveClass('dark', 'bg-black');
    expect(face).toHaveAttribute('data-theme', 'dark');
    expect(face.textContent).toBe('');
    expect(face.querySelectorAll('svg')).toHaveLength(1);
    expect(screen.queryByRole('heading')).toBeNull();
    expect(screen.queryByText('Computer Lab 1')).toBeNull();
    expect(screen.getByRole('alert')).toHaveTextContent('Save your work now.');
  });

  it.each([
    ['80 characters', 'x'.repeat(80), 'large'],
    ['81 characters', 'x'.repeat(81), 'small'],
    ['40 emoji (80 UTF-16 units)', '🙂'.repeat(40), 'large'],
    ['41 emoji (82 UTF-16 units)', '🙂'.repeat(41), 'small'],
  ])('draws a message of %s in the %s size', (_, message, size) => {
    render(<LockScreen message={message} />);
    const heading = screen.getByRole('heading', { level: 1 });
    expect(heading).toHaveClass(size === 'large' ? 'text-[3rem]' : 'text-[1.875rem]');
    expect(heading).toHaveClass('whitespace-pre-line', 'max-w-[56rem]');
  });

  it('without a message shows the Khmer heading and the English line; always both footer lines', () => {
    render(<LockScreen context="Lab 9" time="09:05" date="Monday 16 June" />);
    const heading = screen.getByRole('heading', { level: 1 });
    expect(heading).toHaveTextContent('សូមមើលមកគ្រូ');
    expect(heading).toHaveAttribute('lang', 'km');
    expect(screen.getByRole('heading', { level: 3 })).toHaveTextContent('Eyes on the teacher');
    expect(screen.getByText('09:05')).toBeInTheDocument();
    expect(screen.getByText('Monday 16 June')).toBeInTheDocument();
    expect(screen.getByText('Lab 9')).toBeInTheDocument();
    expect(screen.getByText('គ្រូបានចាក់សោកុំព្យូទ័រនេះ។ វានឹងដោះសោនៅពេលគ្រូរួចរាល់។')).toBeInTheDocument();
    expect(
      screen.getByText('Your teacher locked this PC. It unlocks when the teacher is ready.'),
    ).toBeInTheDocument();
  });

  it('leaves out the lines it has no value for', () => {
    const { container } = render(<LockScreen />);
    expect(container.querySelector('[data-part="clock"]')).toBeNull();
    expect(container.querySelector('[data-part="context"]')).toBeNull();
    expect(screen.queryByRole('heading', { level: 5 })).toBeNull();
  });
});

describe('logo', () => {
  it.each([
    [16, 0],
    [32, 0],
    [33, 4],
    [128, 4],
  ])('at %d px draws the star and %d screen shapes', (size, screens) => {
    const { container } = render(<Logo size={size} />);
    const svg = container.querySelector('svg')!;
    expect(svg).toHaveAttribute('width', String(size));
    expect(svg).toHaveAttribute('aria-hidden', 'true');
    expect(svg.querySelectorAll('[data-part="petal"]')).toHaveLength(4);
    expect(svg.querySelectorAll('[data-part="screen"]')).toHaveLength(screens);
  });

  it('gives each logo on the page its own gradient', () => {
    const { container } = render(
      <>
        <Logo size={16} />
        <Logo size={16} />
      </>,
    );
    const ids = [...container.querySelectorAll('linearGradient')].map((g) => g.id);
    expect(new Set(ids).size).toBe(2);
    const fills = [...container.querySelectorAll('rect')].map((r) => r.getAttribute('fill'));
    expect(fills).toEqual(ids.map((id) => `url(#${id})`));
  });
});

describe('screens with sample data', () => {
  it('dismisses a sample message at once', async () => {
    vi.useRealTimers();
    const user = userEvent.setup();
    render(<App view="message" />);
    expect(screen.getAllByRole('listitem')).toHaveLength(2);
    const first = screen.getAllByRole('listitem')[0];
    expect(
      within(first).getByText('Save your work now. We finish in 5 minutes.'),
    ).toBeInTheDocument();
    await user.click(within(first).getByRole('button', { name: 'OK' }));
    expect(screen.getAllByRole('listitem')).toHaveLength(1);
    expect(screen.getByRole('listitem')).toHaveTextContent(
      'សូមបើកឯកសារ Word ថ្មី ហើយសរសេរឈ្មោះរបស់អ្នក។',
    );
  });

  it('lists the sample files; the one that does not open has only Show in Folder', () => {
    render(<App view="files" />);
    const items = screen.getAllByRole('listitem');
    expect(items).toHaveLength(3);
    expect(within(items[0]).getByText(/^Sokha · 2\.3 MB · \d\d:\d\d$/)).toBeInTheDocument();
    expect(within(items[2]).getByText('typing-game.exe')).toBeInTheDocument();
    expect(
      within(items[2])
        .getAllByRole('button')
        .map((b) => b.textContent),
    ).toEqual(['Show in Folder']);
  });

  it('shows the preview: the viewing chip and a hand card that works locally', async () => {
    vi.useRealTimers();
    const user = userEvent.setup();
    render(<App view="preview" />);
    expect(screen.getByRole('status')).toHaveTextContent('Teacher is viewing');

    const raise = screen.getByRole('button', { name: 'Raise Hand' });
    // The hand inside Raise Hand is the one glyph left visible to assistive technology.
    expect(raise.querySelector('svg')).not.toHaveAttribute('aria-hidden');
    await user.type(screen.getByRole('textbox'), 'help');
    await user.click(raise);
    expect(screen.getByText('Hand raised')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Close' })).toBeNull();
    await user.click(screen.getByRole('button', { name: 'Lower Hand' }));
    expect(screen.getByRole('textbox')).toHaveValue('');
  });
});
