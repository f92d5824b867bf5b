// What the last session showed, kept in the page's storage so that the next start can draw the
// signed-in frame before the network answers: the signed-in profile and the server list, each
// kept for one user id. Callers refresh both from the backend right after; signing out forgets
// them.
//
//   remember(kind, userId, value)   keeps value as the last `kind` of that user
//   recall(kind, userId)            the kept value when it is that user's, else null
//   forgetLastSession()             drops everything kept

type Kind = 'profile' | 'servers';

const KEY = 'juv:last-session:';

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function remember(kind: Kind, userId: string, value: unknown): void {
  try {
    storage()?.setItem(KEY + kind, JSON.stringify({ userId, value }));
  } catch {
    // Storage full or refused: the next start waits for the network instead.
  }
}

export function recall<T>(kind: Kind, userId: string | null | undefined): T | null {
  if (!userId) return null;
  try {
    const kept = JSON.parse(storage()?.getItem(KEY + kind) ?? 'null') as { userId?: unknown; value?: unknown } | null;
    return kept && kept.userId === userId && kept.value != null ? (kept.value as T) : null;
  } catch {
    return null;
  }
}

export function forgetLastSession(): void {
  for (const kind of ['profile', 'servers'] as const) storage()?.removeItem(KEY + kind);
}
