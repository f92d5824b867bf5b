// The settings screen: the audio settings the host holds (shown, changed, kept across a
// restart, a damaged file), the input mode and key binding, photo upload and name save.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { tick } from 'svelte';

vi.mock('$core/auth', async () => {
  const { writable } = await import('svelte/store');
  return { user: writable(null), refreshProfile: vi.fn(async () => {}) };
});
vi.mock('$core/api', () => ({ apiFetch: vi.fn(async () => undefined) }));
vi.mock('$core/shell', () => ({ app: { getVersion: vi.fn(async () => '1.2.3') }, isDesktopShell: () => true }));
// A host that keeps the settings as the real one does: each change merged into what it holds.
const host = vi.hoisted(() => {
  const defaults = () => ({
    audio: {
      inputDevice: '',
      outputDevice: '',
      inputVolume: 100,
      outputVolume: 100,
      noiseSuppression: true,
      automaticGain: true,
      echoCancellation: true,
      inputMode: 'voiceActivity',
      vadSensitivity: 30,
      pushToTalkKey: '',
      pushToTalkReleaseMs: 200,
      lowLatency: false
    },
    participants: {} as Record<string, unknown>
  });
  return { defaults, held: defaults(), problem: null as string | null, method: 'global' };
});
vi.mock('$core/native', () => ({
  getAudioDevices: vi.fn(async () => [
    [
      { name: 'hw:1', is_default: false, description: 'USB Mic' },
      { name: 'default', is_default: true, description: 'Built-in Mic' }
    ],
    [{ name: 'default', is_default: true, description: 'Headphones' }]
  ]),
  getSettings: vi.fn(async () => {
    const problem = host.problem;
    host.problem = null;
    return { settings: structuredClone(host.held), pushToTalk: host.method, problem };
  }),
  updateSettings: vi.fn(async (change: { audio?: object }) => {
    host.held = { ...host.held, audio: { ...host.held.audio, ...change.audio } };
    return { settings: structuredClone(host.held), pushToTalk: host.method, problem: null };
  }),
  startInputMonitor: vi.fn(async () => null),
  stopInputMonitor: vi.fn(async () => null),
  setPushToTalkPressed: vi.fn(async () => null)
}));
vi.mock('$stores/updates', async () => {
  const { writable } = await import('svelte/store');
  return {
    updateAvailable: writable(null),
    checking: writable(false),
    downloading: writable(false),
    downloadProgress: writable(0),
    updateError: writable(null),
    checkForUpdate: vi.fn(async () => {}),
    installUpdate: vi.fn(async () => {})
  };
});

import { user } from '$core/auth';
import { apiFetch } from '$core/api';
import * as native from '$core/native';
import * as updates from '$stores/updates';
import { settingsProblem, audioSettings } from '$stores/audio';
import Settings from './+page.svelte';

const me = { id: 'u1', username: 'ada', displayName: 'Ada', avatarUrl: null, status: 'online', createdAt: 't' };

beforeEach(() => {
  host.held = host.defaults();
  host.problem = null;
  host.method = 'global';
  settingsProblem.set(null);
  audioSettings.set(null);
  user.set(me);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

describe('settings', () => {
  it('shows what the host holds, sends each change to it, and shows the saved values again after a restart', async () => {
    host.held.audio = { ...host.held.audio, inputDevice: 'hw:1', inputVolume: 40, outputVolume: 180, noiseSuppression: false };
    const first = render(Settings);
    const [input, output] = screen.getAllByRole('combobox') as HTMLSelectElement[];
    await waitFor(() => expect(input.value).toBe('hw:1'));
    expect(output.value).toBe('default');
    expect(Array.from(input.options).map((o) => o.textContent)).toEqual(['USB Mic', 'Built-in Mic (Default)']);
    expect(screen.getByText('40%')).toBeTruthy();
    expect(screen.getByText('180%')).toBeTruthy();
    expect((screen.getByRole('switch', { name: /Noise Suppression/ }) as HTMLInputElement).checked).toBe(false);
    expect(native.startInputMonitor).toHaveBeenCalledWith(false); // the level meter runs
    expect(await screen.findByText('v1.2.3')).toBeTruthy();

    await fireEvent.change(input, { target: { value: 'default' } });
    expect(native.updateSettings).toHaveBeenCalledWith({ audio: { inputDevice: 'default' } });
    const outVol = screen.getByRole('slider', { name: 'Output Volume' }) as HTMLInputElement;
    await fireEvent.input(outVol, { target: { value: '150' } });
    expect(native.updateSettings).toHaveBeenCalledTimes(1); // nothing while dragging
    await fireEvent.change(outVol);
    expect(native.updateSettings).toHaveBeenLastCalledWith({ audio: { outputVolume: 150 } });
    await fireEvent.click(screen.getByRole('switch', { name: /Noise Suppression/ }));
    expect(native.updateSettings).toHaveBeenLastCalledWith({ audio: { noiseSuppression: true } });

    first.unmount();
    expect(native.stopInputMonitor).toHaveBeenCalled();
    render(Settings);
    await waitFor(() => expect(screen.getByText('150%')).toBeTruthy());
    expect((screen.getAllByRole('combobox')[0] as HTMLSelectElement).value).toBe('default');
  });

  it('tells a damaged settings file once, and a change the host refuses', async () => {
    host.problem = 'Your settings file was damaged and has been reset to the defaults';
    render(Settings);
    expect((await screen.findByRole('alert')).textContent).toContain('damaged');
    vi.mocked(native.updateSettings).mockRejectedValueOnce("Input device 'hw:1' not found");
    await fireEvent.change(screen.getAllByRole('combobox')[0], { target: { value: 'hw:1' } });
    await waitFor(() => expect(screen.getByText("Input device 'hw:1' not found")).toBeTruthy());
  });

  it('keeps empty lists when the devices cannot be read', async () => {
    vi.mocked(native.getAudioDevices).mockRejectedValueOnce('No audio backend');
    render(Settings);
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Failed to load audio devices:', 'No audio backend'));
    for (const select of screen.getAllByRole('combobox') as HTMLSelectElement[]) expect(select.options).toHaveLength(0);
  });

  it('switches between voice activity and push-to-talk, binds the next key without typing it, and says how the key is read', async () => {
    host.method = 'focused';
    const ue = userEvent.setup();
    render(Settings);
    await screen.findByRole('slider', { name: 'VAD Sensitivity' });
    await ue.click(screen.getByRole('switch', { name: /Push to Talk/ }));
    expect(native.updateSettings).toHaveBeenLastCalledWith({ audio: { inputMode: 'pushToTalk' } });
    await screen.findByRole('button', { name: 'Click to bind' });
    expect(screen.queryByRole('slider', { name: 'VAD Sensitivity' })).toBeNull();
    expect((screen.getByRole('switch', { name: /Voice Activity Detection/ }) as HTMLInputElement).checked).toBe(false);
    expect(screen.getByTestId('ptt-method').textContent).toContain('only while Juv has the focus');

    await ue.click(screen.getByRole('button', { name: 'Click to bind' }));
    expect(screen.getByRole('button', { name: 'Press a key...' })).toBeTruthy();
    const nameField = screen.getByPlaceholderText('Display name') as HTMLInputElement;
    nameField.focus();
    await ue.keyboard('v');
    expect(nameField.value).toBe('Ada');
    expect(native.updateSettings).toHaveBeenLastCalledWith({ audio: { pushToTalkKey: 'KeyV' } });
    expect(await screen.findByRole('button', { name: 'KeyV' })).toBeTruthy();
    await ue.keyboard('x');
    expect(nameField.value).toBe('Adax');

    await ue.click(screen.getByRole('switch', { name: /Voice Activity Detection/ }));
    expect(native.updateSettings).toHaveBeenLastCalledWith({ audio: { inputMode: 'voiceActivity' } });
    await screen.findByRole('slider', { name: 'VAD Sensitivity' });
  });

  it('uploads an image of at most 2 MiB as base64 and ignores larger or non-image files', async () => {
    render(Settings);
    const picker = screen.getByTestId('photo-picker') as HTMLInputElement;
    const choose = async (file: File) => {
      Object.defineProperty(picker, 'files', { value: [file], configurable: true });
      await fireEvent.change(picker);
    };
    await choose(new File([new Uint8Array(3_000_000)], 'big.png', { type: 'image/png' }));
    await choose(new File(['hello'], 'notes.txt', { type: 'text/plain' }));
    await tick();
    expect(apiFetch).not.toHaveBeenCalled();

    const bytes = new Uint8Array(1_000_000).map((_, i) => i % 251);
    await choose(new File([bytes], 'me.png', { type: 'image/png' }));
    await waitFor(() => expect(apiFetch).toHaveBeenCalledTimes(1));
    const [path, opts] = vi.mocked(apiFetch).mock.calls[0] as [string, { method: string; body: string }];
    expect(path).toBe('/users/me/avatar');
    expect(opts.method).toBe('POST');
    const body = JSON.parse(opts.body);
    expect(body.contentType).toBe('image/png');
    expect(body.image).toBe(Buffer.from(bytes).toString('base64'));
  });

  it('saves a trimmed display name, or null for an empty one', async () => {
    render(Settings);
    const field = screen.getByPlaceholderText('Display name') as HTMLInputElement;
    await fireEvent.input(field, { target: { value: '   ' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() =>
      expect(apiFetch).toHaveBeenCalledWith('/users/me', { method: 'PATCH', body: JSON.stringify({ displayName: null }) })
    );
  });

  it('shows the update state by the first that holds, and the last error', async () => {
    render(Settings);
    expect(screen.getByRole('button', { name: 'Check for Updates' })).toBeTruthy();
    updates.updateAvailable.set({ version: '2.0.0' } as never);
    updates.updateError.set('Signature mismatch');
    await tick();
    expect(screen.getByText('Update available: v2.0.0')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('Signature mismatch');
    updates.downloading.set(true);
    updates.downloadProgress.set(42);
    await tick();
    expect(screen.getByText('Downloading update... 42%')).toBeTruthy();
    updates.checking.set(true);
    await tick();
    expect(screen.getByText('Checking for updates...')).toBeTruthy();
    updates.checking.set(false);
    updates.downloading.set(false);
    updates.updateAvailable.set(null);
    updates.updateError.set(null);
  });
});
