import { describe, expect, it } from 'vitest';
import * as mdi from '@mdi/js';
import { EMOJI_SHORTCODES, searchEmoji, parseEmojiContent } from './emoji';

const codes = (list: readonly { shortcode: string }[]) => list.map((e) => e.shortcode);
const render = (text: string) =>
  parseEmojiContent(text)
    .map((s) => (s.type === 'text' ? s.text : `[${s.emoji.label}]`))
    .join('');

describe('shortcode table', () => {
  it('holds 50 unique, well-formed entries with icon-set glyphs, in order', () => {
    expect(EMOJI_SHORTCODES).toHaveLength(50);
    expect(new Set(codes(EMOJI_SHORTCODES)).size).toBe(50);
    const glyphs = new Set(Object.values(mdi));
    for (const e of EMOJI_SHORTCODES) {
      expect(e.shortcode).toMatch(/^:[a-z0-9]+:$/);
      expect(glyphs.has(e.icon)).toBe(true);
    }
    expect(codes(EMOJI_SHORTCODES.slice(0, 3))).toEqual([':lol:', ':laugh:', ':grin:']);
    expect(codes(EMOJI_SHORTCODES.slice(-2))).toEqual([':poop:', ':bug:']);
    expect(EMOJI_SHORTCODES[15]).toMatchObject({ shortcode: ':gg:', label: 'Good game', category: 'gaming', color: '#f0b429' });
    expect(EMOJI_SHORTCODES[39]).toMatchObject({ shortcode: ':salute:', label: 'Fist' });
  });
});

describe('searchEmoji', () => {
  it.each([
    ['thumb', [':thumbsup:', ':thumbsdown:']],
    ['Tears', [':laugh:']],
    [':fire:', [':fire:']],
    ['good', [':gg:']],
    ['zzz', []]
  ])('%s', (q, expected) => expect(codes(searchEmoji(q))).toEqual(expected));

  it.each([[''], [':'], ['::']])('"%s" gives the whole table', (q) => expect(searchEmoji(q)).toHaveLength(50));
});

describe('parseEmojiContent', () => {
  it.each([
    ['gg :gg: :GG: :nothere:', 'gg [Good game] :GG: :nothere:'],
    [':fire::heart:', '[Fire][Heart]'],
    [':fire:heart:', '[Fire]heart:'],
    ['a:100:b', 'a[100]b'],
    ['::', '::'],
    ['<img src=x onerror=alert(1)> :bug:', '<img src=x onerror=alert(1)> [Bug]']
  ])('%s', (text, shown) => expect(render(text)).toBe(shown));

  it('splits into text and emoji segments, with nothing for empty text', () => {
    expect(parseEmojiContent('')).toEqual([]);
    const segs = parseEmojiContent('hi :wave:!');
    expect(segs.map((s) => s.type)).toEqual(['text', 'emoji', 'text']);
    expect(segs[1]).toMatchObject({ emoji: { shortcode: ':wave:' } });
  });
});
