import { describe, it, expect, vi } from 'vitest';
import { render, screen, fireEvent } from '@testing-library/svelte';
import { createRawSnippet, tick } from 'svelte';
import MessageList, { WINDOW, STEP } from './MessageList.svelte';

type M = { id: string };
const many = (from: number, to: number): M[] => Array.from({ length: to - from }, (_, i) => ({ id: `m${from + i}` }));
const row = createRawSnippet((m: () => M) => ({ render: () => `<p class="m">${m().id}</p>` }));
const shown = () => [...document.querySelectorAll('p.m')].map((p) => p.textContent);

async function scrollToTop() {
  const log = screen.getByRole('log');
  log.scrollTop = 0;
  await fireEvent.scroll(log);
  for (let i = 0; i < 5; i++) await tick();
}

// Each window test renders the list a hundred times or more: slow on a loaded machine.
describe('MessageList', () => {
  it('shows a window of the rows, moves back through what it holds, then loads older pages until the history begins', async () => {
    const onloadolder = vi.fn(async () => {
      props.messages = [...many(0, 100), ...props.messages];
      props.historyComplete = true;
    });
    const held = 100 + WINDOW + 3 * STEP;
    const props = $state({
      messages: many(100, 100 + held),
      label: 'Room messages',
      emptyText: 'None',
      beginText: 'The beginning',
      row,
      historyComplete: false,
      onloadolder
    });
    render(MessageList, { props });
    // Following the end: the window starts at a whole step.
    const first = 100 + Math.floor((held - WINDOW) / STEP) * STEP;
    expect(shown()).toEqual(many(first, 100 + held).map((m) => m.id));

    // Back a step at a time through the messages held: the window keeps its size.
    for (let at = first - STEP; at >= 100; at -= STEP) {
      await scrollToTop();
      expect(shown()).toEqual(many(at, at + WINDOW).map((m) => m.id));
    }
    expect(onloadolder).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'Load older messages' })).toBeTruthy();
    // At the first message held: the page before comes in front, then the window moves into it.
    await scrollToTop();
    expect(onloadolder).toHaveBeenCalledTimes(1);
    for (let i = 0; i < Math.ceil(100 / STEP) && shown()[0] !== 'm0'; i++) await scrollToTop();
    expect(shown()).toEqual(many(0, WINDOW).map((m) => m.id));
    expect(screen.getByText('The beginning')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Load older messages' })).toBeNull();
    expect(new Set(shown()).size).toBe(WINDOW);
  }, 60_000);

  it('while following, adds a row per message and lets the oldest go a step at a time', async () => {
    const props = $state({ messages: many(0, WINDOW), label: 'Log', emptyText: 'None', beginText: 'Start', row });
    render(MessageList, { props });
    const counts: number[] = [];
    for (let n = WINDOW + 1; n <= WINDOW + 2 * STEP; n++) {
      props.messages = many(0, n);
      await tick();
      counts.push(shown().length);
      expect(shown().at(-1)).toBe(`m${n - 1}`);
    }
    expect(Math.max(...counts)).toBe(WINDOW + STEP - 1);
    expect(Math.min(...counts)).toBe(WINDOW);
    // Rows leave only when a step is full: once per STEP messages.
    expect(counts.filter((c, i) => i > 0 && c < counts[i - 1]).length).toBe(2);
  }, 60_000);

  it('keeps following the end when rows come or go between its scrolls, and stops when the reader scrolls up', async () => {
    const props = $state({ messages: many(0, 120), label: 'Log', emptyText: 'None', beginText: 'Start', row });
    render(MessageList, { props });
    const log = screen.getByRole('log');
    const box = { scrollTop: 0, scrollHeight: 6000, clientHeight: 500 };
    for (const k of Object.keys(box) as (keyof typeof box)[])
      Object.defineProperty(log, k, { get: () => box[k], set: (v: number) => (box[k] = v), configurable: true });
    const scrollTo = async (top: number) => {
      box.scrollTop = top;
      await fireEvent.scroll(log);
      for (let i = 0; i < 3; i++) await tick();
    };
    await scrollTo(5500);
    // A burst: the end is now far below, the reader did not move.
    props.messages = many(0, 160);
    box.scrollHeight = 8000;
    await scrollTo(5500);
    props.messages = many(0, 161);
    await tick();
    expect(shown().at(-1)).toBe('m160');
    // Rows let go at the top: the browser pulls the position up before the log shows its end.
    props.messages = many(50, 162);
    await tick();
    await scrollTo(5000);
    props.messages = many(50, 163);
    await tick();
    expect(shown().at(-1)).toBe('m162');

    await new Promise((r) => setTimeout(r, 100));
    await scrollTo(3000);
    props.messages = many(50, 164);
    await tick();
    expect(shown()).not.toContain('m163');
  });

  it('shows a notice only when given one (rooms, not conversations)', () => {
    const base = { messages: many(0, 3), label: 'Log', emptyText: 'None', beginText: 'Start', row };
    const { unmount } = render(MessageList, { props: { ...base, notice: 'Messages are automatically deleted after 24 hours' } });
    expect(screen.getByText('Messages are automatically deleted after 24 hours')).toBeTruthy();
    unmount();
    render(MessageList, { props: base });
    expect(screen.queryByText('Messages are automatically deleted after 24 hours')).toBeNull();
    expect(screen.getByText('Start')).toBeTruthy();
  });
});
