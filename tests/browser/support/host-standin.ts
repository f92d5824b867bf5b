// An in-page stand-in for the desktop host's bridge (window.__JUV__), for browser tests of the
// interface outside the real host. It answers the shell facilities and native commands the
// interface calls, records every call, and lets the test deliver host events (deep links,
// update progress, window resizes).
import type { Page } from 'playwright-core';

export interface HostOptions {
  // Deep-link URLs the program "was started with".
  startUrls?: string[] | null;
  // Capture and playback devices returned by get_audio_devices.
  inputs?: { name: string; is_default: boolean }[];
  outputs?: { name: string; is_default: boolean }[];
  version?: string;
  // Update offered by the updater check, or null for none.
  update?: { version: string; currentVersion?: string; date?: string | null; body?: string | null } | null;
  maximized?: boolean;
}

export interface HostCall {
  cmd: string;
  args: Record<string, unknown> | null;
}

// Runs in the page before its own scripts.
function installStandIn(opts: HostOptions) {
  type Handler = (e: { event: string; payload: unknown }) => void;
  const handlers = new Map<string, Set<Handler>>();
  const calls: { cmd: string; args: unknown }[] = [];
  let maximized = !!opts.maximized;
  const w = window as unknown as Record<string, unknown>;
  const emit = (event: string, payload: unknown) => {
    for (const h of handlers.get(event) ?? []) h({ event, payload });
  };
  // The audio settings the host keeps (its settings file), changed key by key.
  const held = {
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
    } as Record<string, unknown>,
    participants: {} as Record<string, Record<string, unknown>>
  };
  const settingsReply = () => ({ settings: JSON.parse(JSON.stringify(held)), pushToTalk: 'global', problem: null });
  const answers: Record<string, (args: Record<string, unknown> | null) => unknown> = {
    get_settings: () => settingsReply(),
    update_settings: (a) => {
      const change = (a?.changes ?? {}) as { audio?: Record<string, unknown>; participants?: Record<string, Record<string, unknown>> };
      Object.assign(held.audio, change.audio ?? {});
      for (const [id, p] of Object.entries(change.participants ?? {}))
        held.participants[id] = { volume: 100, muted: false, ...held.participants[id], ...p };
      return settingsReply();
    },
    start_input_monitor: () => null,
    stop_input_monitor: () => null,
    set_push_to_talk_pressed: () => null,
    get_voice_stats: () => ({ connected: true, rttMs: 24, lossPercent: 0 }),
    'plugin:deep-link|get_current': () => opts.startUrls ?? null,
    'plugin:event|listen': () => null,
    'plugin:event|unlisten': () => null,
    'plugin:event|emit': (a) => (emit(String(a?.event), a?.payload), null),
    'plugin:window|minimize': () => null,
    'plugin:window|toggle_maximize': () => {
      maximized = !maximized;
      setTimeout(() => emit('window://resized', { width: 1280, height: 800 }), 0);
      return null;
    },
    'plugin:window|is_maximized': () => maximized,
    'plugin:window|close': () => null,
    'plugin:window|start_dragging': () => null,
    'plugin:app|version': () => opts.version ?? '0.1.1-alpha.1',
    'plugin:app|name': () => 'Juv',
    'plugin:opener|open_url': () => null,
    'plugin:updater|check': () =>
      opts.update
        ? { currentVersion: '0.1.1-alpha.1', date: null, body: null, rawJson: {}, ...opts.update }
        : null,
    'plugin:updater|download_and_install': () => null,
    'plugin:process|restart': () => null,
    get_audio_devices: () => [opts.inputs ?? [], opts.outputs ?? []],
    set_input_device: () => null,
    set_output_device: () => null,
    set_input_volume: () => null,
    set_output_volume: () => null
  };
  w.__JUV__ = {
    invoke(cmd: string, args: Record<string, unknown> | null) {
      calls.push({ cmd, args: args ? JSON.parse(JSON.stringify(args)) : null });
      const answer = answers[cmd];
      if (!answer) return Promise.reject(`Unknown command ${cmd}`);
      try {
        return Promise.resolve(answer(args));
      } catch (e) {
        return Promise.reject(String(e));
      }
    },
    on(event: string, handler: Handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => handlers.get(event)?.delete(handler);
    }
  };
  w.__JUV_HOST_CALLS__ = calls;
  w.__JUV_HOST_EMIT__ = emit;
}

// Installs the stand-in (and the interface's runtime settings, when given) for every page load.
export async function installHost(page: Page, opts: HostOptions = {}, settings?: Record<string, unknown>) {
  if (settings) {
    await page.addInitScript((s) => {
      (globalThis as Record<string, unknown>).__JUV_SETTINGS__ = s;
    }, settings);
  }
  await page.addInitScript(installStandIn, opts);
}

export function hostCalls(page: Page, cmd?: string): Promise<HostCall[]> {
  return page.evaluate(
    (c) =>
      ((window as unknown as { __JUV_HOST_CALLS__: HostCall[] }).__JUV_HOST_CALLS__ ?? []).filter(
        (x) => !c || x.cmd === c
      ),
    cmd
  );
}

// Delivers a host event, e.g. emitHostEvent(page, 'deep-link://new-url', ['juv://auth/callback?code=…']).
export function emitHostEvent(page: Page, event: string, payload: unknown): Promise<void> {
  return page.evaluate(
    ([e, p]) => (window as unknown as { __JUV_HOST_EMIT__: (e: string, p: unknown) => void }).__JUV_HOST_EMIT__(e as string, p),
    [event, payload] as const
  );
}

// Init script that answers the native voice commands with success and records them beside the
// stand-in's calls, so that joining voice on the native path works in a browser. Install it after
// installHost: page.addInitScript(answerVoiceCommands).
export function answerVoiceCommands() {
  const w = window as unknown as {
    __JUV__: { invoke(cmd: string, args: unknown): Promise<unknown> };
    __JUV_HOST_CALLS__: { cmd: string; args: unknown }[];
  };
  const original = w.__JUV__.invoke.bind(w.__JUV__);
  const voice = new Set(['connect_voice', 'set_muted', 'set_deafened', 'disconnect_voice']);
  w.__JUV__.invoke = (cmd, args) => {
    if (!voice.has(cmd)) return original(cmd, args);
    w.__JUV_HOST_CALLS__.push({ cmd, args: args ? JSON.parse(JSON.stringify(args)) : null });
    return Promise.resolve(null);
  };
}

