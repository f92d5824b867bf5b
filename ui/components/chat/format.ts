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

// Building a date formatter is far dearer than using one, and long rooms format thousands of
// times: keep one per locale and style.
const formatters = new Map<string, Intl.DateTimeFormat>();
function formatter(locale: string | undefined, style: 'time' | 'clock' | 'day'): Intl.DateTimeFormat {
  const key = `${locale ?? ''}|${style}`;
  let f = formatters.get(key);
  if (!f) {
    const options: Intl.DateTimeFormatOptions =
      style === 'time'
        ? { hour: 'numeric', minute: '2-digit' }
        : style === 'clock'
          ? { hour: '2-digit', minute: '2-digit' }
          : { month: 'short', day: 'numeric' };
    f = new Intl.DateTimeFormat(locale, options);
    formatters.set(key, f);
  }
  return f;
}

/**
 * Room message time: "Today at 3:07 PM", "Yesterday at 3:07 PM" or "Mar 4 at 3:07 PM", in local
 * time and the locale's formats. Unparseable input gives an empty text.
 */
export function formatMessageTime(iso: string, now: Date = new Date(), locale?: string): string {
  // A room draws the same times again and again (each row on every redraw, against a `now`
  // that moves once a minute), and a busy room many messages of one minute: remember the texts
  // of the current day and locale by the minute they show.
  const day = `${locale ?? ''}|${now.getFullYear()}-${now.getMonth()}-${now.getDate()}`;
  if (day !== timesDay || timeTexts.size > 4096) {
    timesDay = day;
    timeTexts.clear();
  }
  const ms = Date.parse(iso);
  if (Number.isNaN(ms)) return '';
  const minute = Math.floor(ms / 60_000);
  let text = timeTexts.get(minute);
  if (text === undefined) {
    text = messageTime(new Date(ms), now, locale);
    timeTexts.set(minute, text);
  }
  return text;
}

let timesDay = '';
const timeTexts = new Map<number, string>();

function messageTime(t: Date, now: Date, locale: string | undefined): string {
  try {
    const time = formatter(locale, 'time').format(t);
    if (sameDay(t, now)) return `Today at ${time}`;
    const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
    if (sameDay(t, yesterday)) return `Yesterday at ${time}`;
    return `${formatter(locale, 'day').format(t)} at ${time}`;
  } catch {
    return '';
  }
}

/** Direct-message time: local two-digit hour and minute. */
export function formatClock(iso: string, locale?: string): string {
  const t = new Date(iso);
  if (Number.isNaN(t.getTime())) return '';
  return formatter(locale, 'clock').format(t);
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
