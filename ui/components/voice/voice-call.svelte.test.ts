// A call as the user lives it, with the real voice and audio stores over a fake host bridge:
// the status panel's states, a join that outlives its page, a failing deafen, and a person's
// volume kept by the host across a restart.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { tick } from 'svelte';
import VoiceStatusPanel from './VoiceStatusPanel.svelte';
import JoinVoiceButton from './JoinVoiceButton.svelte';
import ParticipantGrid from './ParticipantGrid.svelte';
import { voiceState, voiceNotice, resetVoiceSession, defaultVoiceState } from '$stores/voice';
import { audioSettings, loadAudioSettings } from '$stores/audio';
import { routeFetch, useTestSettings, deferred } from '$core/testing/fakes';
import { connectionQuality, rosterChanges } from './quality';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}) }));
vi.mock('./tones', () => ({ playJoinTone: vi.fn(), playLeaveTone: vi.fn() }));

const JOIN_OK = { body: { sfuHost: '127.0.0.1', sfuPort: 7000, sessionToken: 'st', room: { id: 'r1', name: 'Lounge', participants: [] } } };

// The host: its settings file is `saved`, which outlives a "restart" of the interface.
let saved: { audio: Record<string, unknown>; participants: Record<string, { volume: number; muted: boolean }> };
let invoke: ReturnType<typeof vi.fn>;
const hostCommand = async (cmd: string, args?: Record<string, unknown>): Promise<unknown> => {
  if (cmd === 'get_settings') return { settings: structuredClone(saved), pushToTalk: 'global', problem: null };
  if (cmd === 'update_settings') {
    const change = args!.changes as { participants?: Record<string, { volume?: number; muted?: boolean }> };
    for (const [id, p] of Object.entries(change.participants ?? {}))
      saved.participants[id] = { ...(saved.participants[id] ?? { volume: 100, muted: false }), ...p };
    return { settings: structuredClone(saved), pushToTalk: 'global', problem: null };
  }
  if (cmd === 'get_voice_stats') return { connected: true, rttMs: 180, lossPercent: 0.5 };
  return null;
};

beforeEach(() => {
  useTestSettings();
  resetVoiceSession();
  audioSettings.set(null);
  saved = { audio: {}, participants: {} };
  invoke = vi.fn(hostCommand);
  (globalThis as { __JUV__?: unknown }).__JUV__ = { invoke, on: () => () => {} };
  vi.stubGlobal('RTCPeerConnection', undefined); // the desktop host: the native path
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  delete (globalThis as { __JUV__?: unknown }).__JUV__;
  vi.unstubAllGlobals();
});

describe('voice status panel', () => {
  it('follows the call: connecting, connected with its place and quality, lost, and gone after leaving', async () => {
    render(VoiceStatusPanel, { statsIntervalMs: 10 });
    expect(screen.queryByTestId('voice-panel')).toBeNull();
    voiceState.set({ ...defaultVoiceState(), status: 'connecting' });
    await tick();
    expect(screen.getByRole('status').textContent).toContain('Connecting...');

    voiceState.set({ ...defaultVoiceState(), status: 'connected', connected: true, roomId: 'r1', roomName: 'Lounge', serverId: 's1', serverName: 'Guild' });
    await tick();
    const panel = screen.getByTestId('voice-panel');
    expect(panel.textContent).toContain('Voice Connected');
    expect(panel.textContent).toContain('Lounge');
    expect(panel.textContent).toContain('Guild');
    expect(screen.getByRole('button', { name: 'Mute' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Deafen' })).toBeTruthy();
    expect(await screen.findByText('Fair connection')).toBeTruthy(); // 180 ms round trip

    voiceState.update((s) => ({ ...s, status: 'disconnected' }));
    await tick();
    expect(screen.getByRole('status').textContent).toContain('Voice Disconnected');

    routeFetch({ 'DELETE /voice/rooms/r1/leave': { status: 204 } });
    await fireEvent.click(screen.getByRole('button', { name: 'Leave voice' }));
    await vi.waitFor(() => expect(screen.queryByTestId('voice-panel')).toBeNull());
    expect(get(voiceState)).toEqual(defaultVoiceState());
  });

  it('tells a deafen the host could not carry out (a dead output device), and keeps showing the real state', async () => {
    routeFetch({ 'POST /voice/rooms/r1/join': JOIN_OK });
    const { joinVoice } = await import('$stores/voice');
    await joinVoice('r1');
    render(VoiceStatusPanel);
    invoke.mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === 'set_deafened') throw "Failed to open audio device 'default': No such device";
      return hostCommand(cmd, args);
    });
    const deafen = screen.getByRole('button', { name: 'Deafen' });
    await fireEvent.click(deafen);
    expect((await screen.findByRole('alert')).textContent).toContain('No such device');
    expect(deafen.getAttribute('aria-pressed')).toBe('false');
    expect(get(voiceState).deafened).toBe(false);
    await fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(get(voiceNotice)).toBeNull();
  });

  it('quality and the tones of others are decided from the figures and the roster', () => {
    expect(connectionQuality(40, 0)).toBe('good');
    expect(connectionQuality(150, 0)).toBe('fair');
    expect(connectionQuality(40, 5)).toBe('fair');
    expect(connectionQuality(400, 0)).toBe('poor');
    expect(rosterChanges(['me', 'a'], ['me', 'a', 'b'], 'me')).toEqual({ joined: ['b'], left: [] });
    expect(rosterChanges(['me', 'a'], ['a'], 'me')).toEqual({ joined: [], left: [] });
  });
});

describe('a join that outlives its page', () => {
  it.each([
    ['finishes', true],
    ['fails', false]
  ])('%s visibly after the room page is left', async (_n, succeeds) => {
    const reply = deferred<void>();
    routeFetch({
      'POST /voice/rooms/r1/join': succeeds ? JOIN_OK : { status: 500, body: { message: 'Voice is down' } },
      'DELETE /voice/rooms/r1/leave': { status: 204 }
    });
    invoke.mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === 'connect_voice') await reply.promise;
      return hostCommand(cmd, args);
    });
    render(VoiceStatusPanel);
    const page = render(JoinVoiceButton, { roomId: 'r1', serverId: 's1', serverName: 'Guild' });
    await fireEvent.click(screen.getByRole('button', { name: /Join Voice/ }));
    if (succeeds) await vi.waitFor(() => expect(invoke.mock.calls.some((c) => c[0] === 'connect_voice')).toBe(true));
    page.unmount(); // the user goes to Friends
    reply.resolve();
    if (succeeds) {
      await vi.waitFor(() => expect(get(voiceState)).toMatchObject({ connected: true, roomId: 'r1', serverName: 'Guild' }));
      expect(screen.getByTestId('voice-panel').textContent).toContain('Lounge');
      expect(invoke.mock.calls.map((c) => c[0])).not.toContain('disconnect_voice');
    } else {
      await vi.waitFor(() => expect(screen.getByRole('alert').textContent?.trim()).toBe('Could not join voice: Voice is down'));
      expect(get(voiceState)).toMatchObject({ connected: false, status: 'disconnected' });
    }
  });
});

describe('a participant audio menu', () => {
  const people = [
    { userId: 'me', username: 'me', displayName: null, isMuted: false, isDeafened: false, isSpeaking: false },
    { userId: 'b', username: 'bea', displayName: 'Bea', isMuted: true, isDeafened: true, isSpeaking: true }
  ];

  it('sets a volume and a local mute that the host keeps per user id across a restart', async () => {
    await loadAudioSettings();
    const first = render(ParticipantGrid, { participants: people, selfId: 'me' });
    expect(screen.queryByRole('button', { name: 'Audio of me' })).toBeNull(); // not for oneself
    expect(screen.getByTitle('Deafened')).toBeTruthy();
    expect(screen.getAllByTestId('participant')[1].querySelector('[data-speaking="true"]')).toBeTruthy();

    await fireEvent.contextMenu(screen.getByRole('group', { name: 'Bea' }), { clientX: 50, clientY: 60 });
    const slider = (await screen.findByRole('slider', { name: /User Volume/ })) as HTMLInputElement;
    expect(slider.value).toBe('100');
    await fireEvent.input(slider, { target: { value: '50' } });
    await fireEvent.change(slider);
    await fireEvent.click(screen.getByRole('button', { name: 'Mute for me' }));
    await vi.waitFor(() => expect(saved.participants.b).toEqual({ volume: 50, muted: true }));
    first.unmount();

    // A restart: the interface starts empty and reads what the host kept.
    audioSettings.set(null);
    await loadAudioSettings();
    render(ParticipantGrid, { participants: people, selfId: 'me' });
    expect(screen.getByRole('button', { name: 'Audio of Bea' }).textContent).toContain('50%');
    expect(screen.getByTitle('Muted for you')).toBeTruthy();
  });
});
