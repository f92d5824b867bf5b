// The settings screen: device defaults, volume commands, key binding, photo upload and name save.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { tick } from 'svelte';

vi.mock('$core/auth', async () => {
  const { writable } = await import('svelte/store');
  return { user: writable(null), refreshProfile: vi.fn(async () => {}) };
});
vi.mock('$core/api', () => ({ apiFetch: vi.fn(async () => undefined) }));
vi.mock('$core/shell', () => ({ app: { getVersion: vi.fn(async () => '1.2.3') } }));
vi.mock('$core/native', () => ({
  getAudioDevices: vi.fn(async () => [
    [
      { name: 'USB Mic', is_default: false },
      { name: 'Built-in Mic', is_default: true }
    ],
    [{ name: 'Headphones', is_default: true }]
  ]),
  setInputDevice: vi.fn(async () => null),
  setOutputDevice: vi.fn(async () => null),
  setInputVolume: vi.fn(async () => null),
  setOutputVolume: vi.fn(async () => null)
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
import Settings from './+page.svelte';

const me = { id: 'u1', username: 'ada', displayName: 'Ada', avatarUrl: null, status: 'online', createdAt: 't' };

beforeEach(() => {
  user.set(me);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

describe('settings', () => {
  it('selects the default devices and sends device changes and volumes divided by 100', async () => {
    render(Settings);
    const [input, output] = screen.getAllByRole('combobox') as HTMLSelectElement[];
    await waitFor(() => expect(input.value).toBe('Built-in Mic'));
    expect(output.value).toBe('Headphones');
    expect(Array.from(input.options).map((o) => o.textContent)).toEqual(['USB Mic', 'Built-in Mic (Default)']);
    expect(native.setInputDevice).not.toHaveBeenCalled();
    expect(await screen.findByText('v1.2.3')).toBeTruthy();

    await fireEvent.change(input, { target: { value: 'USB Mic' } });
    expect(native.setInputDevice).toHaveBeenCalledWith('USB Mic');

    const [inVol, outVol] = screen.getAllByRole('slider') as HTMLInputElement[];
    await fireEvent.input(inVol, { target: { value: '150' } });
    expect(screen.getByText('150%')).toBeTruthy();
    expect(native.setInputVolume).not.toHaveBeenCalled();
    await fireEvent.change(inVol);
    expect(native.setInputVolume).toHaveBeenCalledWith(1.5);
    await fireEvent.input(outVol, { target: { value: '0' } });
    await fireEvent.change(outVol);
    expect(native.setOutputVolume).toHaveBeenCalledWith(0);
    // Releasing at the value already sent sends nothing more.
    await fireEvent.change(outVol);
    expect(native.setOutputVolume).toHaveBeenCalledTimes(1);
  });

  it('keeps empty lists when the devices cannot be read', async () => {
    vi.mocked(native.getAudioDevices).mockRejectedValueOnce('No audio backend');
    render(Settings);
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Failed to load audio devices:', 'No audio backend'));
    for (const select of screen.getAllByRole('combobox') as HTMLSelectElement[]) expect(select.options).toHaveLength(0);
  });

  it('binds the next key pressed as the push-to-talk key without typing it anywhere', async () => {
    const ue = userEvent.setup();
    render(Settings);
    await ue.click(screen.getByRole('switch', { name: /Push to Talk/ }));
    await ue.click(screen.getByRole('button', { name: 'Click to bind' }));
    expect(screen.getByRole('button', { name: 'Press a key...' })).toBeTruthy();
    const nameField = screen.getByPlaceholderText('Display name') as HTMLInputElement;
    nameField.focus();
    await ue.keyboard('v');
    expect(nameField.value).toBe('Ada');
    expect(screen.getByRole('button', { name: 'KeyV' })).toBeTruthy();
    await ue.keyboard('x');
    expect(nameField.value).toBe('Adax');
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
