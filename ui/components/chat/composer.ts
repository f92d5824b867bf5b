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
