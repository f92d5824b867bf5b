import { describe, it, expect, vi } from 'vitest';
import { render, screen } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { MessageActions } from './message-actions.svelte';
import OneMessage from './testing/OneMessage.svelte';

const message = { id: 'm1', username: 'ana', displayName: 'Ana', avatarUrl: null, content: 'hello', editedAt: null };

function setup() {
  const actions = new MessageActions({ edit: vi.fn(async () => {}), remove: vi.fn(async () => {}) });
  return { actions, ...render(OneMessage, { actions, message }), user: userEvent.setup() };
}

describe('MessageItem by keyboard', () => {
  it('opens the shared menu on the first item, moves with the arrows, and Escape gives the focus back', async () => {
    const { actions, user } = setup();
    const opts = screen.getByRole('button', { name: 'Message options' });
    opts.focus();
    await user.keyboard('{Enter}');
    expect(opts.getAttribute('aria-expanded')).toBe('true');
    expect(document.activeElement?.textContent).toBe('Edit message');
    await user.keyboard('{End}');
    expect(document.activeElement?.textContent).toBe('Delete message');
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('menu')).toBeNull();
    expect(opts.getAttribute('aria-expanded')).toBe('false');
    expect(document.activeElement).toBe(opts);

    await user.keyboard('{Enter}{ArrowDown}{Enter}');
    await vi.waitFor(() => expect(actions.deleteId).toBe('m1'));
    expect(document.activeElement).toBe(opts);
  });

  it('gives the focus back to the options button when its edit form closes', async () => {
    const { actions, user } = setup();
    screen.getByRole('button', { name: 'Message options' }).focus();
    await user.keyboard('{Enter}{Enter}');
    const field = await vi.waitFor(() => screen.getByRole('textbox'));
    await vi.waitFor(() => expect(document.activeElement).toBe(field));
    await user.keyboard('{Escape}');
    await vi.waitFor(() => expect(actions.editingId).toBeNull());
    await vi.waitFor(() => expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Message options' })));
  });
});

describe('MessageItem with an image', () => {
  it('reserves the thumbnail’s box, fetches it with the token and opens the whole picture in a dialog', async () => {
    const { session } = await import('$core/session');
    const { routeFetch, useTestSettings } = await import('$core/testing/fakes');
    useTestSettings();
    session.set({ access_token: 'tok' } as never);
    let urls = 0;
    vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: () => `blob:${++urls}`, revokeObjectURL: () => {} }));
    const calls = routeFetch({
      'GET /dms/c1/images/m2/thumb': { raw: 'thumb' },
      'GET /dms/c1/images/m2': { raw: 'full' }
    });
    const image = {
      path: '/dms/c1/images/m2',
      thumbPath: '/dms/c1/images/m2/thumb',
      contentType: 'image/png',
      width: 1200,
      height: 600,
      thumbWidth: 400,
      thumbHeight: 200
    };
    const actions = new MessageActions({ edit: vi.fn(async () => {}), remove: vi.fn(async () => {}) });
    render(OneMessage, { actions, message: { ...message, id: 'm2', content: '', image } });
    const open = screen.getByRole('button', { name: 'Open Image' });
    // The box has its size before the picture arrives, so the log does not move.
    expect(open.style.width).toBe('400px');
    expect(open.style.aspectRatio).toBe('400 / 200');
    await vi.waitFor(() => expect(open.querySelector('img')?.getAttribute('src')).toBe('blob:1'));
    expect(calls[0].headers.Authorization).toBe('Bearer tok');
    expect(screen.queryByText('hello')).toBeNull(); // no empty caption line

    await userEvent.setup().click(open);
    const dialog = screen.getByRole('dialog', { name: 'Image' });
    // Over the page, not inside the row: rows contain their layout, which would cut it off.
    expect(dialog.closest('article')).toBeNull();
    await vi.waitFor(() => expect(dialog.querySelector('img')?.getAttribute('src')).toBe('blob:2'));
    expect(dialog.textContent).toContain('1200 × 600');
    session.set(null);
    vi.unstubAllGlobals();
  });
});
