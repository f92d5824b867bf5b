// Small, pure helpers shared by the chat screens (rooms and direct messages).
import { shownName } from '$components/ui/display';

export interface Named {
  username?: string | null;
  displayName?: string | null;
  avatarUrl?: string | null;
}

/** The name shown for a person: the display name, else the user name, else the fallback. */
export function nameOf(p: Named | null | undefined, fallback = ''): string {
  return shownName(p?.displayName, p?.username, fallback);
}

export const PREVIEW_LENGTH = 32;

/** A conversation preview: the first 32 characters followed by "…" when the text is longer. */
export function previewText(content: string, max = PREVIEW_LENGTH): string {
  const chars = Array.from(content);
  return chars.length > max ? chars.slice(0, max).join('') + '…' : content;
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/**
 * Room message time: "Today at 3:07 PM", "Yesterday at 3:07 PM" or "Mar 4 at 3:07 PM", in local
 * time and the locale's formats. Unparseable input gives an empty text.
 */
export function formatMessageTime(iso: string, now: Date = new Date(), locale?: string): string {
  try {
    const t = new Date(iso);
    if (Number.isNaN(t.getTime())) return '';
    const time = t.toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' });
    if (sameDay(t, now)) return `Today at ${time}`;
    const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
    if (sameDay(t, yesterday)) return `Yesterday at ${time}`;
    const day = t.toLocaleDateString(locale, { month: 'short', day: 'numeric' });
    return `${day} at ${time}`;
  } catch {
    return '';
  }
}

/** Direct-message time: local two-digit hour and minute. */
export function formatClock(iso: string, locale?: string): string {
  const t = new Date(iso);
  if (Number.isNaN(t.getTime())) return '';
  return t.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
}

/** Who may do what with a room message: authors edit and delete their own; the owner deletes any. */
export function messageRights(
  authorId: string,
  viewerId: string | null | undefined,
  myRole: string | null | undefined
): { edit: boolean; delete: boolean } {
  const own = !!viewerId && authorId === viewerId;
  return { edit: own, delete: own || myRole === 'owner' };
}
