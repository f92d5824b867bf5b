// Small display rules shared by every screen: avatar faces, shown names and counter badges.

// Only an http(s) address is drawn as an image; anything else counts as no avatar.
export function isImageUrl(url: string | null | undefined): url is string {
  return typeof url === 'string' && url.startsWith('http');
}

// The name shown for a person: the display name, else the username, else the fallback.
export function shownName(
  displayName: string | null | undefined,
  username: string | null | undefined,
  fallback = ''
): string {
  return displayName || username || fallback;
}

// The letter drawn in place of an avatar image: the upper-cased first character of the shown
// name (whole code points, so a name starting with an emoji keeps it intact).
export function avatarInitial(
  displayName: string | null | undefined,
  username: string | null | undefined,
  fallback = ''
): string {
  const name = shownName(displayName, username, fallback);
  const first = Array.from(name)[0] ?? '';
  return first.toUpperCase();
}

// Counter badge text: the number, or "99+" above 99.
export function badgeText(count: number): string {
  return count > 99 ? '99+' : String(count);
}
