// Which top-level screen the frame shows.
import type { User } from '$core/auth';

export type TopScreen = 'loading' | 'signin' | 'setup' | 'suspended' | 'app' | 'waitlist';

export function isSuspended(user: User | null): boolean {
  return user?.flags?.suspended === true;
}

export function hasAccess(user: User | null): boolean {
  return user?.flags?.hasAccess === true;
}

// Order matters: suspension wins over access, and set-up comes before either.
export function topScreen(authReady: boolean, user: User | null, needsSetup: boolean): TopScreen {
  if (!authReady) return 'loading';
  if (!user) return 'signin';
  if (needsSetup) return 'setup';
  if (isSuspended(user)) return 'suspended';
  if (hasAccess(user)) return 'app';
  return 'waitlist';
}
