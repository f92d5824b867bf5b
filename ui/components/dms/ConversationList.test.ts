import { describe, it, expect, vi } from 'vitest';
import { render, screen } from '@testing-library/svelte';
import ConversationList from './ConversationList.svelte';
import { conversations, unreadByConversation, dmsLoadedOnce } from '$stores/dms';

vi.mock('$app/navigation', () => ({ goto: vi.fn() }));

const conversation = (id: string, name: string, content: string | null) => ({
  id,
  otherUser: { username: name.toLowerCase(), displayName: name, avatarUrl: null },
  lastMessage: content === null ? null : { id: `${id}-m`, conversationId: id, userId: 'x', username: 'x', displayName: null, avatarUrl: null, content, createdAt: '', editedAt: null }
});

describe('ConversationList', () => {
  it('previews the last message cut at 32 characters, and counts unread up to "99+"', () => {
    const forty = 'x'.repeat(30) + 'abcdefghij';
    dmsLoadedOnce.set(true);
    conversations.set([
      conversation('a', 'Ana', forty),
      conversation('b', 'Bo', forty.slice(0, 32)),
      conversation('c', 'Cy', null)
    ]);
    unreadByConversation.set({ a: 120, b: 0, c: 7 });
    render(ConversationList);
    const rows = screen.getAllByRole('button').filter((b) => b.classList.contains('row'));
    expect(rows.map((r) => r.querySelector('.preview')?.textContent)).toEqual([
      forty.slice(0, 32) + '…',
      forty.slice(0, 32),
      'No messages yet'
    ]);
    expect(rows.map((r) => r.querySelector('[data-testid="badge"]')?.textContent ?? null)).toEqual(['99+', null, '7']);
  });
});
