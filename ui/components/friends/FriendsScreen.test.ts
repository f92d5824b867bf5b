import { describe, it, expect, vi, beforeEach } from 'vitest';
import { render, screen, fireEvent, within } from '@testing-library/svelte';
import FriendsScreen from './FriendsScreen.svelte';
import { friends, friendRequests } from '$stores/friends';

const ops = vi.hoisted(() => ({
  removeFriend: vi.fn(),
  blockUser: vi.fn(),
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
    expect(screen.getByRole('button', { name: /^Pending/ }).textContent).toContain('1');
  });

  it('removes by friendship id and blocks by user id, closing the dialog only on success', async () => {
    render(FriendsScreen);
    const row = () => screen.getByText('Friend 1').closest('[role="listitem"]') as HTMLElement;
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
});
