// Voice between two real desktop hosts (build/juv), each on its own X display and session bus,
// through the local backend's voice server, with PulseAudio null sinks as sound cards on a real
// clock. Two users open the same room and press Join Voice; a tone played into A's microphone
// comes out of B's speaker (and the other way round), found in what B's device plays by its
// frequency and by when it starts and stops; after A mutes, B's speaker stays silent; after A
// leaves, B's participant grid no longer shows A. In push-to-talk A is silent at B until A's key
// is pressed on A's X display; B lowers A to 50 % from A's tile and hears A at half amplitude;
// B goes to Friends during the call, still hears A, and the voice status panel is there. Set
// JUV_SCREENSHOTS_DIR to keep screenshots (the stages, settings, the status panel, the stage with
// its chat, the participant menu); JUV_E2E_WAIT_MS stretches every wait on a slow machine.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startBackend, type Backend } from '../support/backend';
import { beeps, rms, startPulse, toneLevels, type Pulse } from './support/desk';
import { closeCallUser, firstRoomPath, joinRoomVoice, openCallUser, pageText, type CallUser as User } from './support/call';

const AVA = '00000000-0000-4000-8000-000000000001'; // seeded owner of the demo server
const BEN = '00000000-0000-4000-8000-000000000002'; // seeded member
const WAIT = Number(process.env.JUV_E2E_WAIT_MS ?? 60_000);
const shotsDir = process.env.JUV_SCREENSHOTS_DIR;

let backend: Backend;
let pulse: Pulse;
let a: User;
let b: User;
let roomPath: string;

const openHost = (id: string, mic: string, speaker: string) => openCallUser(backend, pulse, id, mic, speaker, WAIT);
const joinVoice = (u: User) => joinRoomVoice(u, roomPath, WAIT);

// B's grid: the tile of a participant by name (its whole text, with the status line).
const tileStatus = (u: User, name: string) =>
  u.host.driver.executeScript<string | null>(
    `for (const tile of document.querySelectorAll('[data-testid="participant"]')) {
       if (tile.getAttribute('aria-label') === arguments[0]) return tile.innerText;
     }
     return null;`,
    name
  );
const tileSays = (name: string, what: string) =>
  [...document.querySelectorAll('[data-testid="participant"]')].some(
    (t) => t.getAttribute('aria-label') === name && (t as HTMLElement).innerText.includes(what)
  );

// A key pressed and released on a host's X display as a keyboard would (XTest).
const key = (u: User, action: 'keydown' | 'keyup', name: string) =>
  execFileSync('xdotool', [action, name], { env: { ...process.env, DISPLAY: u.desk.env.DISPLAY } });

// The tone's level where it is whole: of the 100 ms windows where it is there, the level that
// only one in ten exceeds. The beeps do not line up with the windows, so many windows hold part
// of a beep, and on a loaded machine some of the tone may be missing: both only lower a
// window's level (a median of the windows moved with where the beeps fell, from 0.75 to 1 of
// the tone's level, and lower still with gaps).
function toneLevel(heard: Float32Array, hz: number): number {
  const levels = toneLevels(heard, hz).filter((l) => l > 0.01).sort((x, y) => x - y);
  return levels.length ? levels[Math.floor(levels.length * 0.9)] : 0;
}

// Plays `seconds` of beeps at `hz` into one microphone while recording another user's speaker;
// returns the recording and when, in it, the playing started and ended (seconds).
async function playAndRecord(into: User, from: User, hz: number, seconds: number) {
  const rec = pulse.record(from.speaker);
  await new Promise((r) => setTimeout(r, 500));
  const started = Date.now();
  await pulse.play(into.mic, beeps(hz, seconds));
  const ended = Date.now();
  await new Promise((r) => setTimeout(r, 3500));
  const recStart = started - 500;
  const heard = await rec.stop();
  return { heard, start: (started - recStart) / 1000, end: (ended - recStart) / 1000 };
}

// The windows (of 100 ms) in which the tone is clearly there.
function toneWindows(heard: Float32Array, hz: number): number[] {
  return toneLevels(heard, hz)
    .map((level, i) => (level > 0.01 ? i / 10 : -1))
    .filter((t) => t >= 0);
}

beforeAll(async () => {
  backend = await startBackend({ seed: true });
  pulse = await startPulse();
  roomPath = await firstRoomPath(backend, AVA);
  a = await openHost(AVA, 'micA', 'spkA');
  b = await openHost(BEN, 'micB', 'spkB');
}, 300_000);

afterAll(async () => {
  for (const u of [a, b]) await closeCallUser(u);
  await pulse?.stop();
  await backend?.stop();
});

describe('native voice between two desktop hosts', () => {
  it('both join the same room and see each other', async () => {
    await joinVoice(a);
    await joinVoice(b);
    for (const [me, other] of [[a, b], [b, a]] as const) {
      await me.host.waitFor(pageText(other.name), WAIT);
      expect(await me.host.invoke('get_voice_state')).toEqual({ connected: true, muted: false, deafened: false });
    }
  }, 180_000);

  it("A's tone comes out of B's speaker while it plays, and B's out of A's", async () => {
    for (const [speaker, listener, hz] of [[a, b, 440], [b, a, 660]] as const) {
      const { heard, start, end } = await playAndRecord(speaker, listener, hz, 4);
      const found = toneWindows(heard, hz);
      expect(found.length, `${listener.name} heard no ${hz} Hz (rms of the recording ${rms(heard).toFixed(4)})`).toBeGreaterThan(5);
      // It starts after the playing started and within a few seconds (PulseAudio buffers on
      // both sides, and a loaded machine adds its own), and is gone a few seconds after the
      // playing ended; the other user's tone is not there.
      expect(found[0]).toBeGreaterThanOrEqual(start - 0.4);
      expect(found[0]).toBeLessThan(start + 3);
      expect(found.at(-1)!).toBeLessThan(end + 3);
      expect(toneWindows(heard, hz === 440 ? 660 : 440)).toEqual([]);
    }
    // While A speaks, B's grid says so.
    const speaking = playAndRecord(a, b, 440, 3);
    await b.host.waitFor(tileSays, WAIT, a.name, 'Speaking');
    if (shotsDir) {
      await a.host.screenshot(path.join(shotsDir, 'e2e-voice-stage-a.png'));
      await b.host.screenshot(path.join(shotsDir, 'e2e-voice-stage-b.png'));
    }
    await speaking;
  }, 120_000);

  it('A in push-to-talk is silent at B until the key is pressed; B hears A at half amplitude at 50 %, and still from Friends', async () => {
    // A's own gain control and noise suppression stay out of it: they move A's level over time,
    // and the test compares A's level at B before and after B's change.
    await a.host.invoke('update_settings', {
      changes: { audio: { inputMode: 'pushToTalk', pushToTalkKey: 'KeyV', automaticGain: false, noiseSuppression: false } }
    });
    // A's settings say so (A opens them during the call, and comes back through the panel).
    await a.host.driver.executeScript(`const l = document.createElement('a'); l.href = '/settings'; document.body.append(l); l.click(); l.remove();`);
    await a.host.waitFor(`return !!document.querySelector('[data-testid="ptt-method"]') && document.body.innerText.includes('KeyV')`, WAIT);
    await a.host.driver.executeScript(`document.querySelector('[data-testid="input-meter"]').scrollIntoView({ block: 'start' })`);
    if (shotsDir) await a.host.screenshot(path.join(shotsDir, 'settings-voice.png'));
    await a.host.click('[data-testid="voice-panel"] button.place');
    await a.host.waitFor(`return !!document.querySelector('[aria-label="Voice controls"]')`, WAIT);
    const silent = await playAndRecord(a, b, 440, 3);
    expect(toneWindows(silent.heard, 440), 'A was heard without the key').toEqual([]);

    key(a, 'keydown', 'v');
    const full = await playAndRecord(a, b, 440, 4);
    expect(toneWindows(full.heard, 440).length, 'B did not hear A with the key held').toBeGreaterThan(5);
    const fullLevel = toneLevel(full.heard, 440);

    // B sets A to 50 % from A's tile (right-click, the volume slider).
    await b.host.driver.executeScript(
      `const tile = [...document.querySelectorAll('[data-testid="participant"]')].find((t) => t.getAttribute('aria-label') === arguments[0]);
       const r = tile.getBoundingClientRect();
       tile.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 20, clientY: r.top + 20 }));`,
      a.name
    );
    await b.host.waitFor(`return !!document.querySelector('[data-testid="participant-menu"] input[type="range"]')`, WAIT);
    await b.host.driver.executeScript(
      `const slider = document.querySelector('[data-testid="participant-menu"] input[type="range"]');
       slider.value = '50';
       slider.dispatchEvent(new Event('input', { bubbles: true }));
       slider.dispatchEvent(new Event('change', { bubbles: true }));`
    );
    await b.host.waitFor(
      (id: string) => {
        const w = window as unknown as { __JUV__: { invoke(c: string): Promise<{ settings: { participants: Record<string, { volume: number }> } }> } };
        void w.__JUV__.invoke('get_settings').then((r) => ((window as unknown as Record<string, unknown>).__vol = r.settings.participants[id]?.volume));
        return (window as unknown as Record<string, unknown>).__vol === 50;
      },
      WAIT,
      a.id
    );
    if (shotsDir) await b.host.screenshot(path.join(shotsDir, 'voice-participant-menu.png'));
    await b.host.driver.executeScript(`document.querySelector('[data-testid="participant-menu"]').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))`);
    const half = await playAndRecord(a, b, 440, 4);
    const ratio = toneLevel(half.heard, 440) / fullLevel;
    expect(ratio, `A at 50 %: ${toneLevel(half.heard, 440)} against ${fullLevel}`).toBeGreaterThan(0.35);
    expect(ratio).toBeLessThan(0.7);

    // B goes to Friends: the call goes on, and the status panel carries it.
    await b.host.click('button[title^="Friends"]');
    await b.host.waitFor(`return location.pathname === '/friends' && !!document.querySelector('[data-testid="voice-panel"]')`, WAIT);
    const away = await playAndRecord(a, b, 440, 3);
    expect(toneWindows(away.heard, 440).length, 'B stopped hearing A on Friends').toBeGreaterThan(5);
    if (shotsDir) await b.host.screenshot(path.join(shotsDir, 'voice-status-panel.png'));
    expect(await b.host.invoke('get_voice_state')).toMatchObject({ connected: true });

    // Back to the stage from the panel; A back to voice activity.
    key(a, 'keyup', 'v');
    await a.host.invoke('update_settings', { changes: { audio: { inputMode: 'voiceActivity' } } });
    await b.host.click('[data-testid="voice-panel"] button.place');
    await b.host.waitFor(`return !!document.querySelector('[aria-label="Voice controls"]')`, WAIT);
    if (shotsDir) await b.host.screenshot(path.join(shotsDir, 'voice-stage-with-chat.png'));
    await b.host.invoke('update_settings', { changes: { participants: { [a.id]: null } } });
  }, 240_000);

  it("after A mutes, B's speaker stays silent and B's grid shows A muted", async () => {
    await a.host.click('button[title="Mute"]');
    await a.host.waitFor(`return !!document.querySelector('button[title="Unmute"]')`, WAIT);
    await b.host.waitFor(tileSays, WAIT, a.name, 'Muted');
    const { heard } = await playAndRecord(a, b, 440, 3);
    expect(toneWindows(heard, 440)).toEqual([]);
    expect(rms(heard)).toBeLessThan(0.005);
    expect(await a.host.invoke('get_voice_state')).toEqual({ connected: true, muted: true, deafened: false });
  }, 120_000);

  it("after A leaves, B's grid no longer shows A", async () => {
    expect(await tileStatus(b, a.name)).not.toBeNull();
    await a.host.click('button[title="Leave voice"]');
    await a.host.waitFor(`return !document.querySelector('button[title="Leave voice"]')`, WAIT);
    expect(await a.host.invoke('get_voice_state')).toMatchObject({ connected: false });
    await b.host.waitFor((name: string) => ![...document.querySelectorAll('[data-testid="participant"]')].some((t) => t.getAttribute('aria-label') === name), WAIT, a.name);
    expect(await b.host.invoke('get_voice_state')).toMatchObject({ connected: true });
  }, 120_000);
});
