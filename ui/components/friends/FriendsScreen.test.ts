import { describe, it, expect, vi, beforeEach } from 'vitest';
import { render, screen, fireEvent, within } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import FriendsScreen from './FriendsScreen.svelte';
import { friends, friendRequests, blocks } from '$stores/friends';

const ops = vi.hoisted(() => ({
  removeFriend: vi.fn(),
  blockUser: vi.fn(),
  unblockUser: vi.fn(),
  loadBlocks: vi.fn(),
  sendFriendRequest: vi.fn()
}));
vi.mock('$stores/friends', async (importOriginal) => ({
  ...(await importOriginal<object>()),
  loadFriends: vi.fn(),
  loadFriendRequests: vi.fn(),
  ...ops
}));

const friend = (n: number, status: string) => ({
  id: `entry${n}`,
  friendshipId: `friendship${n}`,
  user: { id: `user${n}`, username: `user${n}`, displayName: `Friend ${n}`, avatarUrl: null, status, createdAt: '' }
});

describe('FriendsScreen', () => {
  beforeEach(() => {
    friends.set([friend(1, 'idle'), friend(2, 'offline')]);
    friendRequests.set({ incoming: [], outgoing: [{ id: 'r1', to: { username: 'zed', displayName: null, avatarUrl: null } }] });
    for (const f of Object.values(ops)) f.mockReset().mockResolvedValue(undefined);
  });

  it('lists everyone but offline friends as online, with a warning dot for idle, and counts pending both ways', () => {
    render(FriendsScreen);
    expect(screen.getByText('Friend 1')).toBeTruthy();
    expect(screen.queryByText('Friend 2')).toBeNull();
    expect(screen.getByTestId('presence-dot').style.background).toBe('var(--warning)');
    expect(screen.getByRole('tab', { name: /^Pending/ }).textContent).toContain('1');
  });

  it('removes by friendship id and blocks by user id, closing the dialog only on success', async () => {
    render(FriendsScreen);
    const row = () => screen.getByText('Friend 1').closest('li') as HTMLElement;
    await fireEvent.contextMenu(row(), { clientX: 10, clientY: 10 });
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Remove Friend' }));
    await fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Remove' }));
    expect(ops.removeFriend).toHaveBeenCalledWith('friendship1');
    await vi.waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());

    ops.blockUser.mockRejectedValueOnce(new Error('nope'));
    await fireEvent.contextMenu(row(), { clientX: 10, clientY: 10 });
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Block' }));
    await fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Block' }));
    expect(ops.blockUser).toHaveBeenCalledWith('user1');
    await vi.waitFor(() => expect(within(screen.getByRole('dialog')).getByRole('button', { name: 'Block' })).toBeTruthy());
  });

  it('lists blocked users and unblocks one by user id', async () => {
    blocks.set([{ userId: 'user7', user: friend(7, 'offline').user, createdAt: '' }]);
    render(FriendsScreen);
    await fireEvent.click(screen.getByRole('tab', { name: 'Blocked' }));
    const row = screen.getByText('Friend 7').closest('li') as HTMLElement;
    await fireEvent.click(within(row).getByRole('button', { name: 'Unblock' }));
    await fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Unblock' }));
    expect(ops.unblockUser).toHaveBeenCalledWith('user7');
    await vi.waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    blocks.set([]);
  });

  it('sends a trimmed name and shows the backend message, else a fixed text, on failure', async () => {
    render(FriendsScreen);
    await fireEvent.click(screen.getByTitle('Add Friend'));
    const field = screen.getByPlaceholderText('Enter username...') as HTMLInputElement;
    await fireEvent.input(field, { target: { value: '  zed  ' } });
    await fireEvent.submit(field.closest('form')!);
    expect(ops.sendFriendRequest).toHaveBeenCalledWith('zed');
    await screen.findByText('Request sent to zed');
    expect(field.value).toBe('');

    ops.sendFriendRequest.mockRejectedValueOnce(new Error('User not found'));
    await fireEvent.input(field, { target: { value: 'ghost' } });
    await fireEvent.submit(field.closest('form')!);
    await screen.findByText('User not found');
    expect(field.value).toBe('ghost');
    ops.sendFriendRequest.mockRejectedValueOnce('plain');
    await fireEvent.submit(field.closest('form')!);
    await screen.findByText('Failed to send request');
  });

  it('reaches Remove Friend and Block by keyboard, and gives the focus back to the row each time', async () => {
    const user = userEvent.setup();
    render(FriendsScreen);
    const more = screen.getByRole('button', { name: 'More options for Friend 1' });
    more.focus();
    await user.keyboard('{Enter}');
    expect(document.activeElement?.textContent).toBe('Remove Friend');
    await user.keyboard('{ArrowDown}');
    expect(document.activeElement?.textContent).toBe('Block');
    await user.keyboard('{ArrowDown}');
    expect(document.activeElement?.textContent).toBe('Remove Friend');
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(more);

    await user.keyboard('{Enter}');
    await user.keyboard('{Enter}');
    const dialog = await screen.findByRole('dialog', { name: 'Remove friend?' });
    await vi.waitFor(() => expect(dialog.contains(document.activeElement)).toBe(true));
    await user.keyboard('{Escape}');
    await vi.waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(document.activeElement).toBe(more);
  });

  it('moves between the tabs with the arrow keys, with one Tab stop for the row', async () => {
    const user = userEvent.setup();
    render(FriendsScreen);
    const online = screen.getByRole('tab', { name: /^Online/ });
    expect(online.getAttribute('aria-selected')).toBe('true');
    expect(screen.getAllByRole('tab').filter((t) => t.tabIndex === 0)).toEqual([online]);
    online.focus();
    await user.keyboard('{ArrowRight}');
    const all = screen.getByRole('tab', { name: /^All/ });
    expect(document.activeElement).toBe(all);
    expect(all.getAttribute('aria-selected')).toBe('true');
    expect(screen.getByRole('tabpanel', { name: /^All/ }).textContent).toContain('Friend 2');
    await user.keyboard('{ArrowLeft}{ArrowLeft}');
    expect(screen.getByRole('tab', { name: 'Blocked' }).getAttribute('aria-selected')).toBe('true');
  });
});

