// Voice between two real desktop hosts (build/juv), each on its own X display and session bus,
// through the local backend's voice server, with PulseAudio null sinks as sound cards on a real
// clock. Two users open the same room and press Join Voice; a tone played into A's microphone
// comes out of B's speaker (and the other way round), found in what B's device plays by its
// frequency and by when it starts and stops; after A mutes, B's speaker stays silent; after A
// leaves, B's participant grid no longer shows A. Set JUV_SCREENSHOTS_DIR to keep a screenshot
// of both stages; JUV_E2E_WAIT_MS stretches every wait on a slow machine.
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

// B's grid: the tile of a participant by name, with its status line.
const tileStatus = (u: User, name: string) =>
  u.host.driver.executeScript<string | null>(
    `for (const el of document.querySelectorAll('*')) {
       if (el.children.length === 0 && el.textContent.trim() === arguments[0]) {
         const tile = el.parentElement;
         return tile ? tile.innerText : '';
       }
     }
     return null;`,
    name
  );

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
    await b.host.waitFor(
      (name: string) => [...document.querySelectorAll('*')].some((el) => el.children.length === 0 && el.textContent?.trim() === name && el.parentElement?.innerText.includes('Speaking')),
      WAIT,
      a.name
    );
    if (shotsDir) {
      await a.host.screenshot(path.join(shotsDir, 'e2e-voice-stage-a.png'));
      await b.host.screenshot(path.join(shotsDir, 'e2e-voice-stage-b.png'));
    }
    await speaking;
  }, 120_000);

  it("after A mutes, B's speaker stays silent and B's grid shows A muted", async () => {
    await a.host.click('button[title="Mute"]');
    await a.host.waitFor(`return !!document.querySelector('button[title="Unmute"]')`, WAIT);
    await b.host.waitFor(
      (name: string) => [...document.querySelectorAll('*')].some((el) => el.children.length === 0 && el.textContent?.trim() === name && el.parentElement?.innerText.includes('Muted')),
      WAIT,
      a.name
    );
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
    await b.host.waitFor((name: string) => ![...document.querySelectorAll('*')].some((el) => el.children.length === 0 && el.textContent?.trim() === name), WAIT, a.name);
    expect(await b.host.invoke('get_voice_state')).toMatchObject({ connected: true });
  }, 120_000);
});
