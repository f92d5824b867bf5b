import { describe, expect, it } from 'vitest';
import { parseRichText } from './rich-text';
import { insertMention, matchMentions, mentionQueryOf, toStoredMentions, toTypedMentions } from './composer';

describe('parseRichText', () => {
  const id = '0a1b2c3d-0000-4000-8000-00000000abcd';
  it.each([
    ['plain text', 'gg wp', [{ type: 'text', text: 'gg wp' }]],
    [
      'a link with sentence punctuation after it',
      'see https://example.com/a?b=1#c, then',
      [{ type: 'text', text: 'see ' }, { type: 'link', url: 'https://example.com/a?b=1#c' }, { type: 'text', text: ', then' }]
    ],
    ['a link in parentheses', '(http://x.test/y)', [{ type: 'text', text: '(' }, { type: 'link', url: 'http://x.test/y' }, { type: 'text', text: ')' }]],
    ['other schemes stay text', 'javascript:alert(1) file:///etc/passwd ftp://x.test', [{ type: 'text', text: 'javascript:alert(1) file:///etc/passwd ftp://x.test' }]],
    ['a scheme without a host stays text', 'http:// and https://', [{ type: 'text', text: 'http:// and https://' }]],
    ['markup around an address is not part of it', '<a href="https://x.test">', [{ type: 'text', text: '<a href="' }, { type: 'link', url: 'https://x.test' }, { type: 'text', text: '">' }]],
    ['a mention', `hi <@${id}>!`, [{ type: 'text', text: 'hi ' }, { type: 'mention', userId: id }, { type: 'text', text: '!' }]],
    ['something that only looks like a mention', '<@not an id> <@>', [{ type: 'text', text: '<@not an id> <@>' }]]
  ])('%s', (_name, text, segments) => {
    expect(parseRichText(text)).toEqual(segments);
  });
});

describe('mentions in the composer', () => {
  const people = [
    { id: 'a1', username: 'ann_k', name: 'Ann Kay' },
    { id: 'b2', username: 'bob', name: 'Robert' }
  ];

  it('finds the query of an "@" that starts a word at the end of the text only', () => {
    expect(['@', 'hi @an', 'hi @an x', 'mail@an', '@ann_k-'].map(mentionQueryOf)).toEqual(['', 'an', null, null, 'ann_k-']);
    expect(insertMention('hi @an', 'ann_k')).toBe('hi @ann_k ');
    expect(matchMentions(people, 'ka').map((p) => p.id)).toEqual(['a1']);
    expect(matchMentions(people, 'ro').map((p) => p.id)).toEqual(['b2']);
  });

  it('stores known user names as ids and shows them as names again, leaving the rest alone', () => {
    const typed = '@ann_k and @BOB, not mail@bob or @nobody or <@bob';
    const stored = toStoredMentions(typed, people);
    expect(stored).toBe('<@a1> and <@b2>, not mail@bob or @nobody or <@bob');
    expect(toTypedMentions(stored, people)).toBe('@ann_k and @bob, not mail@bob or @nobody or <@bob');
  });
});
