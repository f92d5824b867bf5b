import { describe, it, expect, vi } from 'vitest';
import { render, screen } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import MessageItem from './MessageItem.svelte';

const message = { id: 'm1', username: 'ana', displayName: 'Ana', avatarUrl: null, content: 'hello', editedAt: null };

function setup(editing = false) {
  const props = {
    message,
    time: 'Today at 9:00',
    canEdit: true,
    canDelete: true,
    editing,
    saving: false,
    onedit: vi.fn(),
    ondelete: vi.fn(),
    onsave: vi.fn(),
    oncancel: vi.fn()
  };
  return { props, ...render(MessageItem, props), user: userEvent.setup() };
}

describe('MessageItem by keyboard', () => {
  it('opens its menu on the first item, moves with the arrows, and Escape gives the focus back', async () => {
    const { props, user } = setup();
    const opts = screen.getByRole('button', { name: 'Message options' });
    opts.focus();
    await user.keyboard('{Enter}');
    expect(opts.getAttribute('aria-expanded')).toBe('true');
    expect(document.activeElement?.textContent).toBe('Edit message');
    await user.keyboard('{End}');
    expect(document.activeElement?.textContent).toBe('Delete message');
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(opts);

    await user.keyboard('{Enter}{ArrowDown}{Enter}');
    await vi.waitFor(() => expect(props.ondelete).toHaveBeenCalledWith(message));
    expect(document.activeElement).toBe(opts);
  });

  it('gives the focus back to the options button when its edit form closes', async () => {
    const { rerender, user } = setup(true);
    const field = screen.getByRole('textbox');
    await vi.waitFor(() => expect(document.activeElement).toBe(field));
    await user.keyboard('{Escape}');
    await rerender({ editing: false });
    await vi.waitFor(() => expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Message options' })));
  });
});
