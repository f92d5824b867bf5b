// Reading an invite code out of what a user typed or pasted.

// Create-or-join dialog and home route: a full invite link ("…/invite/CODE/…?…") gives its code;
// anything else is taken as the code itself. Blank text gives null.
export function parseInviteCode(text: string): string | null {
  const trimmed = text.trim();
  if (!trimmed) return null;
  const marker = '/invite/';
  const at = trimmed.lastIndexOf(marker);
  if (at >= 0) {
    let rest = trimmed.slice(at + marker.length);
    const slash = rest.indexOf('/');
    if (slash >= 0) rest = rest.slice(0, slash);
    const query = rest.indexOf('?');
    if (query >= 0) rest = rest.slice(0, query);
    rest = rest.trim();
    if (rest) return rest;
  }
  return trimmed;
}

// Waitlist gate: the first "invite/" followed by code characters gives those characters;
// otherwise the whole trimmed text (possibly empty) is the code.
export function waitlistInviteCode(text: string): string {
  const trimmed = text.trim();
  const match = /invite\/([A-Za-z0-9_-]+)/.exec(trimmed);
  return match ? match[1] : trimmed;
}
