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
