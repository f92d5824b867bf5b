// Composer logic shared by the room and conversation composers: emoji query detection, emoji
// insertion, the typing-signal throttle and the auto-growing field.

/**
 * The emoji query typed at the end of the text: what follows the last ':' when that colon is
 * not the last character and no space follows it; otherwise null.
 */
export function emojiQueryOf(text: string): string | null {
  const i = text.lastIndexOf(':');
  if (i < 0 || i === text.length - 1) return null;
  const rest = text.slice(i + 1);
  return rest.includes(' ') ? null : rest;
}

/** Replaces everything from the last ':' with the shortcode (which carries its colons) and one space. */
export function insertEmoji(text: string, shortcode: string): string {
  const i = text.lastIndexOf(':');
  const head = i < 0 ? text : text.slice(0, i);
  return head + shortcode + ' ';
}

export const TYPING_INTERVAL_MS = 3000;

/**
 * Sends a typing signal at most once per interval while keys are pressed; stop() sends the stop
 * signal and lets the next key signal at once.
 */
export function typingThrottle(
  sendStart: () => void,
  sendStop: () => void,
  now: () => number = () => Date.now(),
  interval = TYPING_INTERVAL_MS
) {
  let last = 0;
  return {
    key() {
      const t = now();
      if (last !== 0 && t - last < interval) return;
      last = t;
      sendStart();
    },
    stop() {
      last = 0;
      sendStop();
    }
  };
}

export const FIELD_MIN_PX = 40;
export const FIELD_MAX_PX = 93;

/** Grows a text area with its content from 40 px up to 93 px, scrolling only beyond that. */
export function fitField(el: HTMLTextAreaElement | null | undefined): void {
  if (!el) return;
  el.style.height = `${FIELD_MIN_PX}px`;
  const full = el.scrollHeight;
  if (full > FIELD_MIN_PX) el.style.height = `${Math.min(full, FIELD_MAX_PX)}px`;
  el.style.overflowY = full > FIELD_MAX_PX ? 'auto' : 'hidden';
}

/** Svelte action form of fitField: sizes the field when it appears and on every input. */
export function autosize(el: HTMLTextAreaElement) {
  const fit = () => fitField(el);
  fit();
  el.addEventListener('input', fit);
  return {
    destroy() {
      el.removeEventListener('input', fit);
    }
  };
}

// ---- mentions ----
// In the field a mention is "@username" (user names are unique and never hold spaces); the
// stored message holds "<@user id>" instead, so a mention survives a change of name.

export interface MentionCandidate {
  id: string;
  username: string;
  name: string;
}

/** What follows an "@" that starts a word at the end of the text, or null. */
export function mentionQueryOf(text: string): string | null {
  const m = /(?:^|\s)@([a-z0-9_-]*)$/i.exec(text);
  return m ? m[1] : null;
}

/** Replaces the "@query" at the end of the text with "@username ". */
export function insertMention(text: string, username: string): string {
  return text.replace(/@[a-z0-9_-]*$/i, `@${username} `);
}

/** Up to `max` candidates whose user name or shown name starts a word with the query. */
export function matchMentions<T extends MentionCandidate>(people: T[], query: string, max = 8): T[] {
  const q = query.toLowerCase();
  const starts = (s: string) => s.toLowerCase().split(/\s+/).some((w) => w.startsWith(q));
  return people.filter((p) => p.username.toLowerCase().startsWith(q) || starts(p.name)).slice(0, max);
}

/** The text to send: each "@username" of a candidate becomes "<@id>". */
export function toStoredMentions(text: string, people: MentionCandidate[]): string {
  if (!text.includes('@') || people.length === 0) return text;
  const byName = new Map(people.map((p) => [p.username.toLowerCase(), p.id]));
  return text.replace(/(^|[^\w<@])@([a-z0-9_-]+)/gi, (all, before: string, name: string) => {
    const id = byName.get(name.toLowerCase());
    return id ? `${before}<@${id}>` : all;
  });
}

/** The text to edit: each "<@id>" of a candidate becomes "@username". */
export function toTypedMentions(text: string, people: MentionCandidate[]): string {
  if (!text.includes('<@')) return text;
  const byId = new Map(people.map((p) => [p.id, p.username]));
  return text.replace(/<@([\w-]{1,64})>/g, (all, id: string) => {
    const name = byId.get(id);
    return name ? `@${name}` : all;
  });
}

// ---- suggestion lists ----

export type SuggestionKey = { highlight: number } | { choose: number } | { close: true };

/**
 * What a key does in a suggestion list of `n` rows with row `highlight` highlighted: arrows
 * move the highlight (wrapping), Enter and Tab choose the highlighted row, Escape closes the
 * list; null for any other key (the field takes it).
 */
export function suggestionKey(key: string, highlight: number, n: number): SuggestionKey | null {
  switch (key) {
    case 'ArrowDown':
      return { highlight: (highlight + 1) % n };
    case 'ArrowUp':
      return { highlight: (highlight - 1 + n) % n };
    case 'Enter':
    case 'Tab':
      return { choose: Math.min(highlight, n - 1) };
    case 'Escape':
      return { close: true };
    default:
      return null;
  }
}
