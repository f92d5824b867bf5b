// Component tests of the frame: which screen shows, start-up wiring, the rail, the popover,
// the create-or-join dialog and the account gates. Stores come from stand-in modules so each
// test sets exactly the state it needs.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { createRawSnippet, tick } from 'svelte';
import type { User } from '$core/auth';

vi.mock('$core/auth', async () => {
  const { writable } = await import('svelte/store');
  return {
    user: writable(null),
    session: writable(null),
    authReady: writable(false),
    needsSetup: writable(false),
    signInProblem: writable(''),
    initAuth: vi.fn(async () => {}),
    handleAuthCallback: vi.fn(async (url: string) => url.startsWith('juv://auth/callback?code=')),
    signInWithProvider: vi.fn(async () => {}),
    signOut: vi.fn(async () => {}),
    refreshProfile: vi.fn(async () => {})
  };
});
vi.mock('$core/api', () => {
  class ApiError extends Error {
    statusCode: number;
    constructor(message: string, statusCode: number) {
      super(message);
      this.statusCode = statusCode;
    }
  }
  return { ApiError, apiFetch: vi.fn(async () => undefined) };
});
vi.mock('$core/gateway', async () => {
  const { writable } = await import('svelte/store');
  const stop = vi.fn();
  return { wsStatus: writable('connected'), startGatewayLifecycle: vi.fn(() => stop), stop };
});
vi.mock('$core/shell', () => {
  const deepLinkHandlers: ((urls: string[]) => void)[] = [];
  return {
    deepLinkHandlers,
    isDesktopShell: () => false,
    invoke: vi.fn(async () => null),
    // The host's voice engine events (nothing arrives here).
    listen: vi.fn(async () => () => {}),
    deepLink: {
      getCurrent: vi.fn(async () => null as string[] | null),
      onOpenUrl: vi.fn(async (h: (urls: string[]) => void) => {
        deepLinkHandlers.push(h);
        return () => {};
      })
    },
    appWindow: {
      isMaximized: vi.fn(async () => false),
      onResized: vi.fn(async () => () => {}),
      minimize: vi.fn(async () => {}),
      toggleMaximize: vi.fn(async () => {}),
      close: vi.fn(async () => {}),
      startDragging: vi.fn(async () => {})
    }
  };
});
vi.mock('$stores/servers', async () => {
  const { writable } = await import('svelte/store');
  return {
    servers: writable([]),
    activeServerId: writable(null),
    serverNotice: writable(null),
    loadMyServers: vi.fn(async () => {}),
    createServer: vi.fn(),
    joinServer: vi.fn(),
    getLastRoom: vi.fn(() => null)
  };
});
vi.mock('$stores/friends', async () => {
  const { writable } = await import('svelte/store');
  return { friendRequests: writable({ incoming: [], outgoing: [] }), loadFriendRequests: vi.fn(async () => {}), loadBlocks: vi.fn(async () => {}) };
});
vi.mock('$stores/dms', async () => {
  const { writable } = await import('svelte/store');
  return { unreadByConversation: writable({}), loadConversations: vi.fn(async () => {}) };
});
vi.mock('$stores/updates', async () => {
  const { writable } = await import('svelte/store');
  return {
    updateAvailable: writable(null),
    downloading: writable(false),
    downloadProgress: writable(0),
    checkForUpdate: vi.fn(async () => {}),
    installUpdate: vi.fn(async () => {})
  };
});
vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}), afterNavigate: vi.fn() }));
vi.mock('$app/state', () => ({ page: { url: new URL('http://localhost/friends') } }));

import * as auth from '$core/auth';
import * as api from '$core/api';
import * as gateway from '$core/gateway';
import * as shell from '$core/shell';
import * as serversStore from '$stores/servers';
import * as friendsStore from '$stores/friends';
import * as dmsStore from '$stores/dms';
import { voiceState, defaultVoiceState } from '$stores/voice';
import { checkForUpdate } from '$stores/updates';
import { goto } from '$app/navigation';
import Layout from '../../routes/+layout.svelte';
import { resetUpdateCheckOnce } from './lifecycle';
import ServerRail from './ServerRail.svelte';
import CreateJoinDialog from './CreateJoinDialog.svelte';
import SetupScreen from './SetupScreen.svelte';
import WaitlistScreen from './WaitlistScreen.svelte';
import Home from '../../routes/+page.svelte';

const m = <T extends (...a: never[]) => unknown>(f: T) => f as unknown as ReturnType<typeof vi.fn>;

const profile = (over: Partial<User> = {}): User => ({
  id: 'u1',
  username: 'ada',
  displayName: 'Ada',
  avatarUrl: null,
  status: 'online',
  createdAt: '2026-01-01T00:00:00Z',
  flags: { hasAccess: true },
  ...over
});

const content = createRawSnippet(() => ({ render: () => '<p data-testid="route">route content</p>' }));
const renderLayout = () => render(Layout, { children: content });
const shownScreen = () => document.querySelector('[data-screen]')?.getAttribute('data-screen');

beforeEach(() => {
  resetUpdateCheckOnce();
  auth.user.set(null);
  auth.authReady.set(false);
  auth.needsSetup.set(false);
  auth.signInProblem.set('');
  gateway.wsStatus.set('connected');
  voiceState.set(defaultVoiceState());
  serversStore.servers.set([]);
  serversStore.activeServerId.set(null);
  friendsStore.friendRequests.set({ incoming: [], outgoing: [] });
  dmsStore.unreadByConversation.set({});
  (shell as unknown as { deepLinkHandlers: unknown[] }).deepLinkHandlers.length = 0;
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

describe('frame', () => {
  it('decides the top-level screen in order, with suspension winning over access', async () => {
    // The host times its start-up to the first screen past the wait for the stored session.
    let told = 0;
    const onFirstScreen = () => told++;
    window.addEventListener('juv:first-screen', onFirstScreen);
    renderLayout();
    const seen: (string | null | undefined)[] = [];
    const step = async (fn: () => void) => {
      fn();
      await tick();
      seen.push(`${shownScreen()} ${told}`);
    };
    await step(() => {});
    await step(() => auth.authReady.set(true));
    await step(() => auth.user.set(profile({ flags: undefined })));
    await step(() => auth.needsSetup.set(true));
    await step(() => {
      auth.needsSetup.set(false);
      auth.user.set(profile({ flags: { hasAccess: true, suspended: true, suspendedReason: 'Spam' } }));
    });
    await step(() => auth.user.set(profile()));
    window.removeEventListener('juv:first-screen', onFirstScreen);
    expect(seen).toEqual(['loading 0', 'signin 1', 'waitlist 1', 'setup 1', 'suspended 1', 'app 1']);
    expect(screen.getByTestId('route')).toBeTruthy();
    expect(screen.getByTestId('titlebar')).toBeTruthy();
  });

  it('keeps the rail during a call and shows the voice status panel until the call ends', async () => {
    auth.authReady.set(true);
    auth.user.set(profile());
    renderLayout();
    await tick();
    expect(screen.queryByTestId('server-rail')).toBeTruthy();
    expect(screen.queryByTestId('voice-panel')).toBeNull();
    voiceState.set({ ...defaultVoiceState(), status: 'connected', connected: true, roomId: 'r1', roomName: 'Lounge', serverName: 'Guild' });
    await tick();
    expect(screen.queryByTestId('server-rail')).toBeTruthy();
    expect(screen.getByTestId('route')).toBeTruthy();
    expect(screen.getByTestId('voice-panel').textContent).toContain('Lounge');
    voiceState.set(defaultVoiceState());
    await tick();
    expect(screen.queryByTestId('voice-panel')).toBeNull();
  });

  it('hands start-up and later deep links to the callback handler in order, stopping at the first accepted', async () => {
    m(shell.deepLink.getCurrent).mockResolvedValueOnce([
      'juv://other/thing',
      'juv://auth/callback?code=a',
      'juv://auth/callback?code=late'
    ]);
    renderLayout();
    expect(auth.initAuth).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(shell.deepLink.onOpenUrl).toHaveBeenCalled());
    expect(m(auth.handleAuthCallback).mock.calls.map((c) => c[0])).toEqual([
      'juv://other/thing',
      'juv://auth/callback?code=a'
    ]);
    m(auth.handleAuthCallback).mockClear();
    const deliver = (shell as unknown as { deepLinkHandlers: ((u: string[]) => void)[] }).deepLinkHandlers[0];
    deliver(['https://example.com/', 'juv://auth/callback?code=b']);
    await waitFor(() => expect(auth.handleAuthCallback).toHaveBeenCalledTimes(2));
  });

  it('stops waiting on the sign-in screen when the callback brought no session, and can start again', async () => {
    auth.authReady.set(true);
    renderLayout();
    await userEvent.click(await screen.findByRole('button', { name: /Continue with Discord/ }));
    expect(screen.getByRole('button', { name: /Connecting\.\.\./ })).toHaveProperty('disabled', true);
    auth.signInProblem.set('Sign-in did not complete. Please try again.');
    await tick();
    expect(screen.getByRole('alert').textContent).toBe('Sign-in did not complete. Please try again.');
    const discord = screen.getByRole('button', { name: /Continue with Discord/ });
    expect(discord).toHaveProperty('disabled', false);
    await userEvent.click(discord);
    expect(auth.signInWithProvider).toHaveBeenCalledTimes(2);
  });

  it('starts the gateway for a set-up user, reloads lists on every profile, and checks for updates once', async () => {
    auth.authReady.set(true);
    renderLayout();
    expect(gateway.startGatewayLifecycle).not.toHaveBeenCalled();
    auth.user.set(profile());
    await tick();
    auth.user.set(profile({ displayName: 'Ada L.' }));
    await tick();
    expect(gateway.startGatewayLifecycle).toHaveBeenCalledTimes(1);
    expect(serversStore.loadMyServers).toHaveBeenCalledTimes(2);
    expect(friendsStore.loadFriendRequests).toHaveBeenCalledTimes(2);
    expect(dmsStore.loadConversations).toHaveBeenCalledTimes(2);
    expect(checkForUpdate).toHaveBeenCalledTimes(1);

    auth.needsSetup.set(true);
    await tick();
    expect((gateway as unknown as { stop: ReturnType<typeof vi.fn> }).stop).toHaveBeenCalledTimes(1);
    auth.needsSetup.set(false);
    await tick();
    expect(gateway.startGatewayLifecycle).toHaveBeenCalledTimes(2);
  });

  it('shows the connection banner while offline or while the gateway is down', async () => {
    auth.authReady.set(true);
    auth.user.set(profile());
    renderLayout();
    await tick();
    expect(screen.queryByTestId('connection-banner')).toBeNull();
    gateway.wsStatus.set('disconnected');
    await tick();
    expect(screen.getByTestId('connection-banner').textContent).toContain('Connection lost — reconnecting…');
    window.dispatchEvent(new Event('offline'));
    await tick();
    expect(screen.getByTestId('connection-banner').textContent).toContain("You're offline");
    window.dispatchEvent(new Event('online'));
    gateway.wsStatus.set('connected');
    await tick();
    expect(screen.queryByTestId('connection-banner')).toBeNull();
  });
});

describe('server rail', () => {
  it('counts unread messages over all conversations, capping the badge but not the tooltip', async () => {
    dmsStore.unreadByConversation.set({ a: 60, b: 50, c: 40 });
    friendsStore.friendRequests.set({ incoming: [{}, {}, {}] as never, outgoing: [] });
    auth.user.set(profile());
    render(ServerRail, { onCreateServer: vi.fn() });
    const messages = screen.getByRole('button', { name: 'Messages (150 unread)' });
    expect(messages.getAttribute('title')).toBe('Messages (150 unread)');
    expect(messages.parentElement!.textContent).toContain('99+');
    expect(screen.getByRole('button', { name: 'Friends (3 pending)' }).parentElement!.textContent).toContain('3');
    dmsStore.unreadByConversation.set({});
    await tick();
    expect(screen.getByRole('button', { name: 'Messages' }).parentElement!.textContent).not.toMatch(/\d/);
  });

  it('draws server faces and opens the remembered room of a server', async () => {
    serversStore.servers.set([
      { id: 's/1', name: 'alpha', iconUrl: null },
      { id: 's2', name: 'Beta', iconUrl: null, iconEmoji: '🎮' },
      { id: 's3', name: 'gamma', iconUrl: 'https://cdn/x.png' }
    ]);
    serversStore.activeServerId.set('s2');
    m(serversStore.getLastRoom).mockImplementation((id: string) => (id === 's/1' ? 'r 9' : null));
    render(ServerRail, { onCreateServer: vi.fn() });
    expect(screen.getByRole('button', { name: 'alpha' }).textContent!.trim()).toBe('A');
    expect(screen.getByRole('button', { name: 'Beta' }).textContent!.trim()).toBe('🎮');
    expect(screen.getByRole('button', { name: 'Beta' }).getAttribute('aria-current')).toBe('page');
    expect(screen.getByRole('button', { name: 'gamma' }).querySelector('img')!.getAttribute('src')).toBe('https://cdn/x.png');
    await fireEvent.click(screen.getByRole('button', { name: 'alpha' }));
    expect(goto).toHaveBeenLastCalledWith('/servers/s%2F1/r%209');
    await fireEvent.click(screen.getByRole('button', { name: 'Beta' }));
    expect(goto).toHaveBeenLastCalledWith('/servers/s2');
  });

  it('edits the display name in the popover: spaces send nothing, Enter saves the trimmed name', async () => {
    const ue = userEvent.setup();
    auth.user.set(profile({ displayName: null, username: 'ada' }));
    render(ServerRail, { onCreateServer: vi.fn() });
    await ue.click(screen.getByRole('button', { name: 'ada' }));
    expect(screen.getByText('@ada')).toBeTruthy();
    await ue.click(screen.getByTitle('Click to edit'));
    const field = screen.getByRole('textbox', { name: 'Display name' }) as HTMLInputElement;
    expect(field.value).toBe('ada');
    expect(document.activeElement).toBe(field);
    await ue.clear(field);
    await ue.type(field, '   {Enter}');
    expect(api.apiFetch).not.toHaveBeenCalled();
    expect(screen.queryByRole('textbox', { name: 'Display name' })).toBeNull();

    await ue.click(screen.getByTitle('Click to edit'));
    await ue.type(screen.getByRole('textbox', { name: 'Display name' }), '{Control>}a{/Control}  Ada King {Enter}');
    await waitFor(() => expect(auth.refreshProfile).toHaveBeenCalled());
    expect(api.apiFetch).toHaveBeenCalledWith('/users/me', { method: 'PATCH', body: JSON.stringify({ displayName: 'Ada King' }) });

    await ue.click(screen.getByRole('button', { name: 'Sign Out' }));
    expect(auth.signOut).toHaveBeenCalled();
    expect(screen.queryByTestId('profile-popover')).toBeNull();
  });
});

describe('create-or-join dialog', () => {
  it('traps focus, closes on Escape and overlay clicks, and reports a missing invite', async () => {
    const ue = userEvent.setup();
    const onclose = vi.fn();
    render(CreateJoinDialog, { onclose });
    await tick();
    const name = screen.getByPlaceholderText('My Server');
    expect(document.activeElement).toBe(name);
    expect((screen.getByRole('button', { name: 'Create server' }) as HTMLButtonElement).disabled).toBe(true);
    await ue.tab({ shift: true });
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Join' }));
    await ue.tab();
    expect(document.activeElement).toBe(name);

    await ue.click(screen.getByRole('button', { name: 'Join' }));
    expect(screen.getByRole('alert').textContent).toBe('Please enter an invite code or paste a link.');
    expect(serversStore.joinServer).not.toHaveBeenCalled();

    await ue.click(screen.getByRole('dialog'));
    expect(onclose).not.toHaveBeenCalled();
    await ue.keyboard('{Escape}');
    await fireEvent.click(screen.getByTestId('dialog-overlay'));
    expect(onclose).toHaveBeenCalledTimes(2);
  });

  it('creates with the trimmed name and joins with the parsed code, showing failures', async () => {
    const ue = userEvent.setup();
    const onclose = vi.fn();
    m(serversStore.createServer).mockRejectedValueOnce(new Error('Name taken')).mockResolvedValueOnce({ id: 'n1', name: 'x' });
    m(serversStore.joinServer).mockResolvedValueOnce({ id: 'j/1', name: 'y' });
    render(CreateJoinDialog, { onclose });
    await ue.type(screen.getByPlaceholderText('My Server'), '  Squad  {Enter}');
    expect(await screen.findByText('Name taken')).toBeTruthy();
    await ue.click(screen.getByRole('button', { name: 'Create server' }));
    await waitFor(() => expect(goto).toHaveBeenCalledWith('/servers/n1'));
    expect(m(serversStore.createServer).mock.calls).toEqual([['Squad'], ['Squad']]);

    await ue.type(screen.getByPlaceholderText('Paste invite code or link'), 'https://juv.gg/invite/Zz9/x?y=1');
    await ue.click(screen.getByRole('button', { name: 'Join' }));
    await waitFor(() => expect(goto).toHaveBeenCalledWith('/servers/j%2F1'));
    expect(serversStore.joinServer).toHaveBeenCalledWith('Zz9');
    expect(onclose).toHaveBeenCalledTimes(2);
  });
});

describe('account set-up', () => {
  it('prefills a long provider name with its hint and pads a short username', async () => {
    const long = 'L'.repeat(70);
    auth.user.set(profile({ username: 'Bob', displayName: long }));
    render(SetupScreen);
    await tick();
    const [nameField, userField] = screen.getAllByRole('textbox') as HTMLInputElement[];
    expect(auth.refreshProfile).toHaveBeenCalledTimes(1);
    expect(nameField.value).toBe(long);
    expect(userField.value).toBe('bob__');
    expect(screen.getByTestId('name-hint').textContent).toBe('1–64 characters');
    const submit = screen.getByRole('button', { name: 'Continue' }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    await fireEvent.input(nameField, { target: { value: 'L'.repeat(64) } });
    expect(screen.getByTestId('name-hint').textContent).toBe('');
    expect(submit.disabled).toBe(false);
    await fireEvent.input(userField, { target: { value: 'no spaces' } });
    expect(screen.getByTestId('username-hint').textContent).toBe(
      '5–32 chars, lowercase letters, numbers, underscores and hyphens only'
    );
    expect(submit.disabled).toBe(true);
  });

  it('takes the username from the display name when the profile has none, and submits the cleaned values', async () => {
    auth.user.set(profile({ username: null as unknown as string, displayName: 'Zoë Q' }));
    render(SetupScreen);
    await tick();
    const [nameField, userField] = screen.getAllByRole('textbox') as HTMLInputElement[];
    expect(userField.value).toBe('zo__q');
    await fireEvent.input(userField, { target: { value: ' Zoe_Q ' } });
    await fireEvent.input(nameField, { target: { value: '  Zoë  ' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await waitFor(() => expect(auth.refreshProfile).toHaveBeenCalledTimes(2));
    expect(api.apiFetch).toHaveBeenCalledWith('/users/me/setup', {
      method: 'POST',
      body: JSON.stringify({ username: 'zoe_q', displayName: 'Zoë' })
    });
  });

  it('keeps what the user typed when a later profile arrives', async () => {
    // The first profile offers no username, so that field starts empty.
    auth.user.set(profile({ username: '', displayName: 'Early Name' }));
    render(SetupScreen);
    await tick();
    const [nameField, userField] = screen.getAllByRole('textbox') as HTMLInputElement[];
    expect([nameField.value, userField.value]).toEqual(['Early Name', '']);
    await fireEvent.input(userField, { target: { value: 'typed_name' } });
    await fireEvent.input(nameField, { target: { value: 'Typed' } });
    auth.user.set(profile({ username: 'late_name', displayName: 'Late Name' }));
    await tick();
    expect([nameField.value, userField.value]).toEqual(['Typed', 'typed_name']);
  });

  it.each([
    [new (class extends Error {})('boom'), 'Something went wrong. Please try again.'],
    ['api', 'Username is taken']
  ])('shows the failure text (%#)', async (failure, text) => {
    const err = failure === 'api' ? new api.ApiError('Username is taken', 400) : failure;
    m(api.apiFetch).mockRejectedValueOnce(err);
    auth.user.set(profile({ username: 'someone', displayName: 'Some One' }));
    render(SetupScreen);
    await tick();
    await fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    expect((await screen.findByRole('alert')).textContent).toBe(text);
  });

  it('treats an existing profile (409) as done', async () => {
    m(api.apiFetch).mockRejectedValueOnce(new api.ApiError('exists', 409));
    auth.needsSetup.set(true);
    auth.user.set(profile({ username: 'someone', displayName: 'Some One' }));
    render(SetupScreen);
    await tick();
    await fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await waitFor(() => expect(auth.refreshProfile).toHaveBeenCalledTimes(2));
    const { get } = await import('svelte/store');
    expect(get(auth.needsSetup)).toBe(false);
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('waitlist gate', () => {
  it.each([
    ['https://juv.gg/invite/Ab_1-x?ref=mail', 'Ab_1-x'],
    ['  AB CD  ', 'AB CD']
  ])('joins with the code read from %j', async (typed, code) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      m(serversStore.joinServer).mockResolvedValueOnce({ id: 'srv 1', name: 'S' });
      render(WaitlistScreen);
      await fireEvent.input(screen.getByPlaceholderText('Invite code or link'), { target: { value: typed } });
      await fireEvent.click(screen.getByRole('button', { name: 'Join' }));
      expect(await screen.findByText('You\'re in! Redirecting...')).toBeTruthy();
      expect(serversStore.joinServer).toHaveBeenCalledWith(code);
      expect(auth.refreshProfile).toHaveBeenCalled();
      expect(goto).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(800);
      expect(goto).toHaveBeenCalledWith('/servers/srv%201', { replaceState: true });
    } finally {
      vi.useRealTimers();
    }
  });

  it('asks for a code on Enter in a blank field, and goes home quietly when already a member', async () => {
    render(WaitlistScreen);
    const field = screen.getByPlaceholderText('Invite code or link');
    await fireEvent.keyDown(field, { key: 'Enter' });
    expect(screen.getByRole('alert').textContent).toBe('Please enter an invite code or link.');

    m(serversStore.joinServer).mockRejectedValueOnce(new Error('You are already a member of this server'));
    await fireEvent.input(field, { target: { value: 'abc' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Join' }));
    await waitFor(() => expect(goto).toHaveBeenCalledWith('/', { replaceState: true }));
    expect(auth.refreshProfile).toHaveBeenCalled();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('home route', () => {
  it('welcomes a user without servers and moves to the first server once the list arrives', async () => {
    auth.user.set(profile());
    render(Home);
    expect(screen.getByRole('heading', { name: 'Welcome to Juv' })).toBeTruthy();
    // Outside the frame there is nothing to open the dialog with, so the button is not offered.
    expect(screen.queryByRole('button', { name: 'Create your first server' })).toBeNull();
    serversStore.servers.set([
      { id: 'first one', name: 'A', iconUrl: null },
      { id: 'second', name: 'B', iconUrl: null }
    ]);
    await tick();
    expect(screen.getByText('Loading...')).toBeTruthy();
    expect(goto).toHaveBeenCalledWith('/servers/first%20one', { replaceState: true });
  });

  it('joins with a parsed invite and shows failures on the field', async () => {
    auth.user.set(profile());
    render(Home);
    const field = screen.getByPlaceholderText('Paste invite code or link') as HTMLInputElement;
    const join = screen.getByRole('button', { name: 'Join' }) as HTMLButtonElement;
    expect(join.disabled).toBe(true);
    await fireEvent.keyDown(field, { key: 'Enter' });
    expect(screen.getByRole('alert').textContent).toBe('Please enter an invite code or paste a link.');
    expect(field.getAttribute('aria-invalid')).toBe('true');

    m(serversStore.joinServer).mockRejectedValueOnce(new api.ApiError('This invite is invalid or has expired', 404));
    await fireEvent.input(field, { target: { value: 'https://juv.gg/invite/nope/' } });
    await fireEvent.click(join);
    expect((await screen.findByRole('alert')).textContent).toBe('This invite is invalid or has expired');
    expect(serversStore.joinServer).toHaveBeenLastCalledWith('nope');

    m(serversStore.joinServer).mockResolvedValueOnce({ id: 'j1', name: 'J' });
    await fireEvent.click(join);
    await waitFor(() => expect(goto).toHaveBeenCalledWith('/servers/j1'));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
