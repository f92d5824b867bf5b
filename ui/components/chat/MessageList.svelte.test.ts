import { describe, it, expect, vi } from 'vitest';
import { render, screen, fireEvent } from '@testing-library/svelte';
import { createRawSnippet, tick } from 'svelte';
import MessageList from './MessageList.svelte';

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

describe('MessageList', () => {
  it('shows at most 150 rows, moves back through what it holds, then loads older pages until the history begins', async () => {
    const onloadolder = vi.fn(async () => {
      props.messages = [...many(0, 100), ...props.messages];
      props.historyComplete = true;
    });
    const props = $state({
      messages: many(100, 400),
      label: 'Room messages',
      emptyText: 'None',
      beginText: 'The beginning',
      row,
      historyComplete: false,
      onloadolder
    });
    render(MessageList, { props });
    expect(shown()).toEqual(many(250, 400).map((m) => m.id));

    // Back 50 at a time through the 300 held: the window keeps its size.
    for (const first of [200, 150, 100]) {
      await scrollToTop();
      expect(shown()).toEqual(many(first, first + 150).map((m) => m.id));
    }
    expect(onloadolder).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'Load older messages' })).toBeTruthy();
    // At the first message held: the page before comes in front, then the window moves into it.
    await scrollToTop();
    expect(onloadolder).toHaveBeenCalledTimes(1);
    await scrollToTop();
    await scrollToTop();
    expect(shown()).toEqual(many(0, 150).map((m) => m.id));
    expect(screen.getByText('The beginning')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Load older messages' })).toBeNull();
    expect(new Set(shown()).size).toBe(150);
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
