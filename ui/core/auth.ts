// Sign-in and the current user.
//
// Exports:
//   stores   session (AuthSession | null; kept in session.ts), user (User | null), authReady (boolean),
//            needsSetup (boolean)
//   initAuth()                       restore the stored session, load its profile, set authReady,
//                                    then follow auth-state changes for the rest of the run (the
//                                    last session's profile, when kept, is shown at once and
//                                    refreshed: last-session.ts)
//   signInWithProvider(provider)     "discord" | "google"; opens the provider page (system browser
//                                    inside the desktop shell); raises the auth client's error
//   handleAuthCallback(url)          true when url was the callback of the sign-in this app started and
//                                    its code was exchanged for a session; anything else is ignored and logged
//   signInProblem                    store: why the last callback left the user signed out ('' when
//                                    none did); the sign-in screen shows it and offers to start again
//   signOut()                        raises the auth client's error; clears session and user and
//                                    forgets the last session
//   loadProfile(session)             install a session and load its profile (404 -> needsSetup)
//   refreshProfile()                 reload the profile of the current session; never raises
//   profileFromSession(session)      fallback User built from the provider's data
//   cleanName(text)                  strip a name down to the characters we accept
//   providerAvatarUrl(session)       the provider's http(s) avatar URL, or null
//   inDesktopShell()                 true inside the desktop shell
//   getSupabase()                    the one shared Supabase client (auth + broadcast channels)
//   setSupabaseClient(client|null)   replace it (tests); null makes the next getSupabase() create one
//   AUTH_CALLBACK_URL                "juv://auth/callback"
//   SIGN_IN_PENDING_MS               how long a started sign-in waits for its callback
//   SIGN_IN_NOT_COMPLETED            the sign-in screen's message after a callback that was ignored
//
// In a plain browser the provider sends the user back to the page itself with ?code= (or
// ?error=); initAuth completes that sign-in like a callback and takes the parameters out of the
// page address.
//
// Sign-in runs the authorization code flow with a proof key: starting it, the auth client keeps
// a random verifier in storage and sends only its hash; the callback brings a one-time code that
// only the holder of that verifier can exchange for a session. A link that carries tokens, or a
// code while no sign-in of this app is pending, therefore cannot switch the signed-in account.
//   types User, UserFlags, AuthSession
import { writable, get } from 'svelte/store';
import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import { getSettings } from './settings';
import { isDesktopShell, opener } from './shell';
import { apiFetch, ApiError } from './api';
import { session, type AuthSession } from './session';
import { forgetLastSession, recall, remember } from './last-session';

export { session, type AuthSession };

export interface UserFlags {
  hasAccess?: boolean;
  suspended?: boolean;
  suspendedReason?: string | null;
}

export interface User {
  id: string;
  username: string;
  displayName: string | null;
  avatarUrl: string | null;
  status: string;
  createdAt: string;
  flags?: UserFlags;
  [key: string]: unknown;
}

export const AUTH_CALLBACK_URL = 'juv://auth/callback';
export const SIGN_IN_PENDING_MS = 15 * 60 * 1000;

export const SIGN_IN_NOT_COMPLETED = 'Sign-in did not complete. Please try again.';

export const user = writable<User | null>(null);
export const signInProblem = writable('');
export const authReady = writable(false);
export const needsSetup = writable(false);

let client: SupabaseClient | null = null;

export function getSupabase(): SupabaseClient {
  if (!client) {
    const s = getSettings();
    client = createClient(s.supabaseUrl, s.supabaseAnonKey, {
      auth: { flowType: 'pkce', detectSessionInUrl: false, persistSession: true, autoRefreshToken: true }
    });
  }
  return client;
}

export function setSupabaseClient(c: SupabaseClient | null): void {
  client = c;
}

export function inDesktopShell(): boolean {
  return isDesktopShell();
}

let authSubscription: { unsubscribe(): void } | null = null;

export async function initAuth(): Promise<void> {
  let sb: SupabaseClient;
  try {
    sb = getSupabase();
  } catch (err) {
    // Misconfigured project URL or key: show the sign-in screen, whose attempt reports the error.
    console.error('Failed to create the auth client:', err);
    authReady.set(true);
    return;
  }
  await completeBrowserReturn();
  try {
    const { data } = await sb.auth.getSession();
    const restored = (data?.session ?? null) as unknown as AuthSession | null;
    const shown = recall<User>('profile', restored?.user?.id);
    if (restored && shown) {
      // The last session's profile draws the frame at once; the backend's answer follows.
      session.set(restored);
      user.set(shown);
      needsSetup.set(false);
      void refreshRestoredProfile(restored);
    } else if (restored) await loadProfile(restored);
  } catch (err) {
    console.error('Failed to restore session:', err);
  }
  authReady.set(true);

  authSubscription?.unsubscribe();
  const { data } = sb.auth.onAuthStateChange((event, s) => {
    if (!s) {
      forgetLastSession();
      session.set(null);
      user.set(null);
      needsSetup.set(false);
      return;
    }
    session.set(s as unknown as AuthSession);
    if (event === 'SIGNED_IN') void loadProfile(s as unknown as AuthSession);
  });
  authSubscription = data.subscription;
}

// When the sign-in this app started began, kept where the auth client keeps its verifier (the
// page's storage, so that a callback that starts the program afresh still finds it).
const PENDING_KEY = 'juv:sign-in-pending';
let pendingInMemory: string | null = null;

function storage(): Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function markSignInPending(): void {
  pendingInMemory = String(Date.now());
  storage()?.setItem(PENDING_KEY, pendingInMemory);
}

// Whether a sign-in started here within SIGN_IN_PENDING_MS is waiting; ends the wait.
function takePendingSignIn(): boolean {
  const started = Number(storage()?.getItem(PENDING_KEY) ?? pendingInMemory);
  storage()?.removeItem(PENDING_KEY);
  pendingInMemory = null;
  const age = Date.now() - started;
  return Number.isFinite(started) && started > 0 && age >= 0 && age < SIGN_IN_PENDING_MS;
}

export async function signInWithProvider(provider: 'discord' | 'google'): Promise<void> {
  const desktop = inDesktopShell();
  const redirectTo = desktop ? AUTH_CALLBACK_URL : window.location.origin;
  signInProblem.set('');
  markSignInPending();
  const { data, error } = await getSupabase().auth.signInWithOAuth({
    provider,
    options: desktop ? { redirectTo, skipBrowserRedirect: true } : { redirectTo }
  });
  if (error) {
    takePendingSignIn();
    throw error;
  }
  if (desktop && data?.url) await opener.openUrl(data.url);
}

function isCallbackUrl(url: string): boolean {
  if (!url.startsWith(AUTH_CALLBACK_URL)) return false;
  const next = url.charAt(AUTH_CALLBACK_URL.length);
  return next === '' || next === '?' || next === '#';
}

export async function handleAuthCallback(url: string): Promise<boolean> {
  if (!isCallbackUrl(url)) return false;
  const hash = url.indexOf('#');
  const beforeHash = hash < 0 ? url : url.slice(0, hash);
  const query = new URLSearchParams(beforeHash.includes('?') ? beforeHash.slice(beforeHash.indexOf('?') + 1) : '');
  const fragment = new URLSearchParams(hash < 0 ? '' : url.slice(hash + 1));
  return completeSignIn(query, fragment);
}

// Finishes a sign-in from what its callback carried. On any outcome but a session, a user who
// is not signed in is told (the sign-in screen stops waiting); a signed-in user stays as is.
async function completeSignIn(query: URLSearchParams, fragment: URLSearchParams): Promise<boolean> {
  let problem = SIGN_IN_NOT_COMPLETED;
  const signedIn = await exchangeCallbackCode(query, fragment, (why) => (problem = why));
  if (!signedIn && !get(session)) signInProblem.set(problem);
  return signedIn;
}

async function exchangeCallbackCode(
  query: URLSearchParams,
  fragment: URLSearchParams,
  explain: (why: string) => void
): Promise<boolean> {
  if (fragment.has('access_token') || fragment.has('refresh_token') || query.has('access_token')) {
    console.warn('[auth] Ignored a sign-in callback that carries tokens: sign-in only accepts a code');
    return false;
  }
  const code = query.get('code');
  if (!code) {
    const error = query.get('error') ?? fragment.get('error');
    if (error) {
      takePendingSignIn();
      const why = query.get('error_description') ?? fragment.get('error_description') ?? error;
      console.warn('[auth] Sign-in failed at the provider:', why);
      explain(`Sign-in failed: ${why}`);
    }
    return false;
  }
  if (!takePendingSignIn()) {
    console.warn('[auth] Ignored a sign-in callback: no sign-in started by this app is pending');
    return false;
  }
  try {
    const { error } = await getSupabase().auth.exchangeCodeForSession(code);
    if (error) console.warn('[auth] Sign-in code refused:', error.message);
    return !error;
  } catch (err) {
    console.warn('[auth] Sign-in code refused:', err);
    return false;
  }
}

// The page a plain browser returns to from the provider: its ?code= (or ?error=) is this
// app's callback. The parameters leave the address first, so a reload does not replay them.
async function completeBrowserReturn(): Promise<void> {
  if (inDesktopShell() || typeof window === 'undefined' || !window.location) return;
  const here = new URL(window.location.href);
  if (!here.searchParams.has('code') && !here.searchParams.has('error')) return;
  const query = new URLSearchParams(here.searchParams);
  for (const name of ['code', 'state', 'error', 'error_code', 'error_description']) here.searchParams.delete(name);
  window.history.replaceState(window.history.state, '', here.pathname + here.search + here.hash);
  await completeSignIn(query, new URLSearchParams());
}

export async function signOut(): Promise<void> {
  const { error } = await getSupabase().auth.signOut();
  if (error) throw error;
  forgetLastSession();
  user.set(null);
  session.set(null);
  signInProblem.set('');
}

function isHttp(v: unknown): v is string {
  return typeof v === 'string' && v.startsWith('http');
}

// Fills a missing or non-http avatar from the provider and tells the backend, without waiting.
async function backfillAvatar(profile: User, s: AuthSession | null): Promise<User> {
  if (isHttp(profile.avatarUrl) || !s) return profile;
  const url = await providerAvatarUrl(s);
  if (!url) return profile;
  apiFetch('/users/me', { method: 'PATCH', body: JSON.stringify({ avatarUrl: url }) }).catch(() => {});
  return { ...profile, avatarUrl: url };
}

export async function loadProfile(s: AuthSession): Promise<void> {
  session.set(s);
  try {
    const profile = await backfillAvatar(await apiFetch<User>('/users/me'), s);
    user.set(profile);
    remember('profile', profile.id, profile);
    needsSetup.set(false);
  } catch (err) {
    user.set(profileFromSession(s));
    needsSetup.set(err instanceof ApiError && err.statusCode === 404);
  }
}

// The backend's profile after start-up drew the last session's: replaces it when it differs. A
// backend that knows no profile any more leads to set-up; one that cannot be reached leaves
// the last session's profile on screen.
async function refreshRestoredProfile(s: AuthSession): Promise<void> {
  try {
    const profile = await backfillAvatar(await apiFetch<User>('/users/me'), s);
    remember('profile', profile.id, profile);
    if (JSON.stringify(profile) !== JSON.stringify(get(user))) user.set(profile);
  } catch (err) {
    if (err instanceof ApiError && err.statusCode === 404) {
      forgetLastSession();
      user.set(profileFromSession(s));
      needsSetup.set(true);
    }
  }
}

export async function refreshProfile(): Promise<void> {
  try {
    const profile = await backfillAvatar(await apiFetch<User>('/users/me'), get(session));
    user.set(profile);
    remember('profile', profile.id, profile);
    needsSetup.set(false);
  } catch {
    // The previous profile stays.
  }
}

function firstPresent(meta: Record<string, unknown>, keys: string[]): unknown {
  for (const k of keys) if (meta[k] !== undefined && meta[k] !== null) return meta[k];
  return undefined;
}

export async function providerAvatarUrl(s: AuthSession): Promise<string | null> {
  const fromMeta = (meta: Record<string, unknown> | null | undefined) => {
    const v = firstPresent(meta ?? {}, ['avatar_url', 'picture']);
    return isHttp(v) ? v : null;
  };
  const own = fromMeta(s.user?.user_metadata);
  if (own) return own;
  try {
    const { data } = await getSupabase().auth.getUser();
    const fresh = fromMeta(data?.user?.user_metadata as Record<string, unknown> | undefined);
    if (fresh) return fresh;
  } catch {
    // Ignored: no avatar then.
  }
  return null;
}

export function profileFromSession(s: AuthSession): User {
  const meta = (s.user?.user_metadata ?? {}) as Record<string, unknown>;
  const email = s.user?.email ?? '';
  const at = email.indexOf('@');
  const emailLocal = at >= 0 ? email.slice(0, at) : email;

  const rawDisplay = firstPresent(meta, ['display_name', 'global_name', 'full_name', 'name', 'username']);
  const rawUsername = firstPresent(meta, ['username', 'preferred_username']) ?? emailLocal;

  let displayName: string | null = null;
  if (rawDisplay !== undefined && String(rawDisplay) !== '') displayName = cleanName(String(rawDisplay)) || null;
  const username = cleanName(String(rawUsername)) || emailLocal;
  const avatar = firstPresent(meta, ['avatar_url', 'picture']);

  return {
    id: s.user?.id ?? '',
    username,
    displayName,
    avatarUrl: avatar === undefined ? null : String(avatar),
    status: 'online',
    createdAt: s.user?.created_at ?? ''
  };
}

export function cleanName(text: string): string {
  return text
    .replace(/#[0-9]*$/, '')
    .replace(/[#@\u200B\u200C\u200D\uFEFF]/g, '')
    .replace(/[^\p{L}\p{N}_\-\s']/gu, '')
    .trim();
}
