import { describe, it, expect } from 'vitest';
import { formatMessageTime, previewText, messageRights } from './format';
import { emojiQueryOf, insertEmoji, typingThrottle } from './composer';

describe('formatMessageTime', () => {
  const now = new Date(2026, 2, 10, 15, 0); // 10 March, local time
  const at = (d: Date) => d.toISOString();
  const clock = (d: Date) => d.toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit' });

  it.each([
    ['earlier today', new Date(2026, 2, 10, 0, 5), 'Today at '],
    ['just before midnight yesterday', new Date(2026, 2, 9, 23, 59), 'Yesterday at '],
    ['two days ago', new Date(2026, 2, 8, 9, 7), 'Mar 8 at ']
  ])('%s', (_, t, prefix) => {
    expect(formatMessageTime(at(t), now, 'en-US')).toBe(prefix + clock(t));
  });

  it('handles the day before the first of a month and rejects garbage', () => {
    const first = new Date(2026, 3, 1, 10, 0);
    const t = new Date(2026, 2, 31, 22, 30);
    expect(formatMessageTime(at(t), first, 'en-US')).toBe('Yesterday at ' + clock(t));
    expect(formatMessageTime('not a time', now, 'en-US')).toBe('');
  });

  it('remembers texts by the minute they show, not by the exact time', () => {
    const a = new Date(2026, 2, 10, 14, 7, 1);
    const b = new Date(2026, 2, 10, 14, 7, 59);
    const c = new Date(2026, 2, 10, 14, 8, 0);
    expect(formatMessageTime(at(a), now, 'en-US')).toBe('Today at ' + clock(a));
    expect(formatMessageTime(at(b), now, 'en-US')).toBe('Today at ' + clock(b));
    expect(formatMessageTime(at(c), now, 'en-US')).toBe('Today at ' + clock(c));
    expect(clock(c)).not.toBe(clock(a));
  });
});

describe('previewText', () => {
  it('cuts at 32 characters with an ellipsis and keeps shorter texts whole', () => {
    const forty = 'abcdefghij'.repeat(4);
    expect(previewText(forty)).toBe(forty.slice(0, 32) + '…');
    expect(previewText(forty.slice(0, 32))).toBe(forty.slice(0, 32));
  });
});

describe('messageRights', () => {
  it.each([
    ['own message as member', 'me', 'member', { edit: true, delete: true }],
    ["other's message as member", 'you', 'member', { edit: false, delete: false }],
    ["other's message as admin", 'you', 'admin', { edit: false, delete: false }],
    ["other's message as owner", 'you', 'owner', { edit: false, delete: true }]
  ])('%s', (_, author, role, rights) => {
    expect(messageRights(author, 'me', role)).toEqual(rights);
  });
});

describe('emoji query and insertion', () => {
  it.each([
    ['nice :fi', 'fi'],
    ['nice :fi ', null],
    ['nice :', null],
    ['no colon', null],
    [':a: then :b', 'b']
  ])('%j -> %j', (text, q) => {
    expect(emojiQueryOf(text)).toBe(q);
  });

  it('replaces from the last colon with the shortcode and one space', () => {
    expect(insertEmoji('nice :fi', ':fire:')).toBe('nice :fire: ');
  });
});

describe('typingThrottle', () => {
  it('signals at most once per 3000 ms and at once after a stop', () => {
    let t = 1_000_000;
    const sent: string[] = [];
    const th = typingThrottle(
      () => sent.push('start'),
      () => sent.push('stop'),
      () => t
    );
    th.key();
    t += 2999;
    th.key();
    t += 1;
    th.key();
    th.stop();
    th.key();
    expect(sent).toEqual(['start', 'start', 'stop', 'start']);
  });
});
