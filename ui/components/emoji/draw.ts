// Draws a message's text into an element with DOM calls instead of a component per piece: a
// room draws one such text for every live message, and a tree of blocks and icon components
// per text cost more than the rest of the row. Everything from the message goes in as text
// nodes, text content or attribute values, never as markup.
//
//   drawMessageText(el, content, mentionName, me)  fills el (its old children go)
//   emojiIcon(entry, size)                          the icon of a shortcode as an <svg>
import { parseEmojiContent, type EmojiEntry } from '$core/emoji';
import { parseRichText } from '$components/chat/rich-text';

const SVG = 'http://www.w3.org/2000/svg';

// One drawn icon per shortcode and size, copied for every use (a copy is much cheaper than
// making the elements and parsing their attributes again).
const icons = new Map<string, SVGSVGElement>();

/** A shortcode's icon, solid in its colour, named by its label (`<title>` and aria-label). */
export function emojiIcon(entry: EmojiEntry, size: string): SVGSVGElement {
  const key = `${entry.shortcode} ${size}`;
  let icon = icons.get(key);
  if (!icon) {
    icon = document.createElementNS(SVG, 'svg');
    icon.setAttribute('viewBox', '0 0 24 24');
    icon.setAttribute('width', size);
    icon.setAttribute('height', size);
    icon.setAttribute('fill', 'currentColor');
    icon.setAttribute('role', 'img');
    icon.setAttribute('aria-label', entry.label);
    if (entry.color) icon.style.color = entry.color;
    const title = document.createElementNS(SVG, 'title');
    title.textContent = entry.label;
    const path = document.createElementNS(SVG, 'path');
    path.setAttribute('d', entry.icon);
    icon.append(title, path);
    icons.set(key, icon);
  }
  return icon.cloneNode(true) as SVGSVGElement;
}

// Text with its shortcodes drawn as icons (in a span.emoji titled with the label).
function appendWithEmoji(to: Node, text: string): void {
  if (!text.includes(':')) {
    to.appendChild(document.createTextNode(text));
    return;
  }
  for (const seg of parseEmojiContent(text)) {
    if (seg.type === 'text') {
      to.appendChild(document.createTextNode(seg.text));
      continue;
    }
    const box = document.createElement('span');
    box.className = 'emoji';
    box.title = seg.emoji.label;
    box.appendChild(emojiIcon(seg.emoji, '1.1em'));
    to.appendChild(box);
  }
}

/**
 * Fills `el` with the message text: shortcodes as icons, http(s) addresses as links
 * (a.link, opened in a new window, which the shell sends to the system browser) and mentions
 * as a span.mention "@name" ("@unknown-user" when the name is not known; also .me for the
 * viewer).
 */
export function drawMessageText(
  el: HTMLElement,
  content: string,
  mentionName: (userId: string) => string | null,
  me: string | null
): void {
  const segments = parseRichText(content);
  if (segments.length === 1 && segments[0].type === 'text' && !content.includes(':')) {
    el.textContent = content;
    return;
  }
  const out = document.createDocumentFragment();
  for (const seg of segments) {
    if (seg.type === 'link') {
      const a = document.createElement('a');
      a.className = 'link';
      a.href = seg.url;
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
      a.textContent = seg.url;
      out.appendChild(a);
    } else if (seg.type === 'mention') {
      const span = document.createElement('span');
      span.className = seg.userId === me ? 'mention me' : 'mention';
      span.textContent = '@' + (mentionName(seg.userId) ?? 'unknown-user');
      out.appendChild(span);
    } else appendWithEmoji(out, seg.text);
  }
  el.replaceChildren(out);
}
