import { describe, it, expect } from 'vitest';
import { parseInviteCode, waitlistInviteCode } from './invite';
import { normaliseUsername, isValidUsername, isValidDisplayName } from './account';
import { topScreen } from './screens';
import { avatarInitial, badgeText } from '../ui/display';
import type { User } from '$core/auth';

const person = (flags?: User['flags']): User => ({
  id: 'u1',
  username: 'someone',
  displayName: null,
  avatarUrl: null,
  status: 'online',
  createdAt: '2026-01-01T00:00:00Z',
  ...(flags ? { flags } : {})
});

describe('top-level screen', () => {
  it.each([
    ['not ready', false, person({ hasAccess: true }), false, 'loading'],
    ['no user', true, null, false, 'signin'],
    ['set-up wins over flags', true, person({ suspended: true, hasAccess: true }), true, 'setup'],
    ['suspended wins over access', true, person({ suspended: true, hasAccess: true }), false, 'suspended'],
    ['access', true, person({ hasAccess: true }), false, 'app'],
    ['no flags means no access', true, person(), false, 'waitlist'],
    ['truthy but not true', true, person({ hasAccess: 'yes' as unknown as boolean, suspended: 1 as unknown as boolean }), false, 'waitlist']
  ])('%s', (_name, ready, user, setup, expected) => {
    expect(topScreen(ready, user, setup)).toBe(expected);
  });
});

describe('set-up rules', () => {
  it.each([
    ['abc', 'abc__'],
    ['  Player One!  ', 'player_one_'],
    ['Émile', '_mile'],
    ['x'.repeat(40), 'x'.repeat(32)],
    ['', '_____'],
    ['a-b_c', 'a-b_c']
  ])('normalises %j to %j', (input, expected) => {
    expect(normaliseUsername(input)).toBe(expected);
  });

  it('validates usernames after lower-casing and trimming, and display names by trimmed length', () => {
    expect(isValidUsername('  Good_Name ')).toBe(true);
    expect(isValidUsername('abcd')).toBe(false);
    expect(isValidUsername('a'.repeat(33))).toBe(false);
    expect(isValidUsername('has space')).toBe(false);
    expect(isValidDisplayName('   ')).toBe(false);
    expect(isValidDisplayName(' ' + 'n'.repeat(64) + ' ')).toBe(true);
    expect(isValidDisplayName('n'.repeat(65))).toBe(false);
  });
});

describe('invite codes', () => {
  it.each([
    ['https://juv.gg/invite/AbC-12/extra?ref=x', 'AbC-12'],
    ['https://juv.gg/invite/ABC?x=1', 'ABC'],
    ['a/invite/old/invite/new', 'new'],
    ['https://juv.gg/invite/', 'https://juv.gg/invite/'],
    ['  ABC123  ', 'ABC123'],
    ['AB C', 'AB C'],
    ['   ', null],
    ['', null]
  ])('parseInviteCode(%j) is %j', (input, expected) => {
    expect(parseInviteCode(input)).toBe(expected);
  });

  it.each([
    ['https://juv.gg/invite/Xy_9-z?utm=1', 'Xy_9-z'],
    [' AB CD ', 'AB CD'],
    ['juv://invite/abc def', 'abc'],
    ['invite/', 'invite/'],
    ['   ', '']
  ])('waitlist code of %j is %j', (input, expected) => {
    expect(waitlistInviteCode(input)).toBe(expected);
  });
});

describe('display rules', () => {
  it.each([
    [0, '0'],
    [99, '99'],
    [100, '99+'],
    [150, '99+']
  ])('badge for %i reads %j', (n, text) => {
    expect(badgeText(n)).toBe(text);
  });

  it('takes the initial from the display name, then the username, then the fallback, keeping emoji whole', () => {
    expect(avatarInitial('ada', 'x')).toBe('A');
    expect(avatarInitial('', 'bob')).toBe('B');
    expect(avatarInitial(null, null, 'U')).toBe('U');
    expect(avatarInitial('😀 face', null)).toBe('😀');
  });
});
