// The parts of a message's text that are more than text: web addresses and mentions. Only
// http(s) addresses become links; a mention is "<@user id>". Everything else, markup included,
// stays text (the components draw every part with text nodes).
//
// Exports:
//   parseRichText(text) -> RichSegment[]: { type: 'text', text } | { type: 'link', url }
//                                         | { type: 'mention', userId }
//   mentionToken(userId) -> "<@id>"
export type RichSegment = { type: 'text'; text: string } | { type: 'link'; url: string } | { type: 'mention'; userId: string };

// An address runs to the next white space or angle bracket or quote; punctuation that ends a
// sentence is not part of it.
const PATTERN = /<@([\w-]{1,64})>|\bhttps?:\/\/[^\s<>"']+/gi;
const TRAILING = /[.,;:!?)\]}]+$/;

export const mentionToken = (userId: string) => `<@${userId}>`;

function webAddress(raw: string): string | null {
  try {
    const u = new URL(raw);
    return (u.protocol === 'http:' || u.protocol === 'https:') && u.hostname ? raw : null;
  } catch {
    return null;
  }
}

export function parseRichText(text: string): RichSegment[] {
  // Most messages have neither: one plain segment without a scan of the pattern.
  if (!text.includes('<@') && !/https?:\/\//i.test(text)) return [{ type: 'text', text }];
  const out: RichSegment[] = [];
  let plain = '';
  let at = 0;
  for (const m of text.matchAll(PATTERN)) {
    const start = m.index ?? 0;
    let token = m[0];
    let segment: RichSegment | null = null;
    if (m[1]) segment = { type: 'mention', userId: m[1] };
    else {
      token = token.replace(TRAILING, '');
      const url = webAddress(token);
      if (url) segment = { type: 'link', url };
    }
    if (!segment) continue;
    plain += text.slice(at, start);
    if (plain) out.push({ type: 'text', text: plain });
    plain = '';
    out.push(segment);
    at = start + token.length;
  }
  plain += text.slice(at);
  if (plain) out.push({ type: 'text', text: plain });
  return out;
}
