/**
 * A desk of its own for each simulated user of the desktop: an X display (Xvfb), a session bus
 * and, shared by all desks, a PulseAudio server whose null sinks stand in for sound cards that
 * run on a real clock.
 *
 *   const pulse = await startPulse();
 *   await pulse.sink('micA'); await pulse.sink('spkA');
 *   const desk = await startDesk();                     // desk.env: DISPLAY, DBUS_SESSION_BUS_ADDRESS
 *   const env = pulse.hostEnv(dir, 'micA', 'spkA');     // for a host: its default devices
 *   const rec = pulse.record('spkA');                   // what the host plays
 *   await pulse.play('micA', samples);                  // what its microphone hears
 *   const heard = await rec.stop();                     // Float32Array, 48 kHz mono
 *
 * A host captures what is played into its microphone sink (through the sink's monitor) and
 * plays into its speaker sink, whose monitor a test records. Every process here is stopped by
 * stop(), and nothing outside the temporary directories is touched.
 */
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const RATE = 48000;

async function until(check: () => boolean, timeoutMs: number, what: string): Promise<void> {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function stopProcess(p: ChildProcess): Promise<void> {
  if (p.exitCode !== null || p.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => p.kill('SIGKILL'), 5000);
    p.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    p.kill('SIGTERM');
  });
}

export interface Desk {
  env: Record<string, string>;
  stop(): Promise<void>;
}

// A private X display and session bus.
export async function startDesk(): Promise<Desk> {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe']
  });
  let display = '';
  xvfb.stdio[3]!.on('data', (d: Buffer) => (display += d.toString()));
  await until(() => display.includes('\n'), 20_000, 'Xvfb to pick a display');
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1', '--nopidfile'], {
    stdio: ['ignore', 'pipe', 'ignore']
  });
  let address = '';
  bus.stdout!.on('data', (d: Buffer) => (address += d.toString()));
  await until(() => address.includes('\n'), 20_000, 'the session bus');
  return {
    env: { DISPLAY: ':' + display.trim(), DBUS_SESSION_BUS_ADDRESS: address.trim() },
    async stop() {
      await stopProcess(bus);
      await stopProcess(xvfb);
    }
  };
}

export interface Recording {
  stop(): Promise<Float32Array>;
}

export interface Pulse {
  server: string;
  sink(name: string): Promise<void>;
  // The environment of a host whose default audio devices capture from `mic`'s monitor and
  // play to `speaker`: ALSA's default device goes to PulseAudio whenever a server runs (the
  // plugin's configuration hook sees to that), and PulseAudio's client library takes its
  // default sink and source from PULSE_SINK and PULSE_SOURCE.
  hostEnv(dir: string, mic: string, speaker: string): Record<string, string>;
  play(sink: string, samples: Float32Array): Promise<void>;
  record(sink: string): Recording;
  stop(): Promise<void>;
}

export async function startPulse(): Promise<Pulse> {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'juv-e2e-pulse-'));
  const runtime = path.join(dir, 'run');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const socket = path.join(runtime, 'native');
  const server = 'unix:' + socket;
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: runtime, PULSE_SERVER: server } as Record<string, string>;
  const log = fs.openSync(path.join(dir, 'pulse.log'), 'a');
  const daemon = spawn(
    'pulseaudio',
    ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit', '-L', `module-native-protocol-unix auth-anonymous=1 socket=${socket}`],
    { env, stdio: ['ignore', log, log] }
  );
  const pactl = (...args: string[]) => spawnSync('pactl', args, { env, encoding: 'utf8' });
  await until(() => pactl('info').status === 0, 20_000, 'PulseAudio to answer');
  const children = new Set<ChildProcess>();
  const tmp = (name: string) => path.join(dir, `${name}-${Date.now()}-${Math.random().toString(36).slice(2)}.f32`);
  const rawArgs = ['--raw', '--format=float32le', `--rate=${RATE}`, '--channels=1'];

  return {
    server,
    async sink(name) {
      const r = pactl('load-module', 'module-null-sink', `sink_name=${name}`, 'format=float32le', `rate=${RATE}`, 'channels=1');
      if (r.status !== 0) throw new Error(`cannot load a null sink: ${r.stderr}`);
    },
    hostEnv(into, mic, speaker) {
      const file = path.join(into, 'alsa.conf');
      fs.writeFileSync(file, '</usr/share/alsa/alsa.conf>\n');
      return { ALSA_CONFIG_PATH: file, PULSE_SERVER: server, PULSE_SINK: speaker, PULSE_SOURCE: `${mic}.monitor` };
    },
    async play(sink, samples) {
      const file = tmp('play');
      fs.writeFileSync(file, Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength));
      const p = spawn('pacat', ['--playback', `--device=${sink}`, ...rawArgs, file], { env, stdio: 'ignore' });
      children.add(p);
      const code = await new Promise<number | null>((r) => p.once('exit', r));
      children.delete(p);
      fs.rmSync(file, { force: true });
      if (code !== 0) throw new Error(`pacat --playback ended with ${code}`);
    },
    record(sink) {
      const file = tmp('rec');
      const out = fs.openSync(file, 'w');
      const p = spawn('pacat', ['--record', `--device=${sink}.monitor`, ...rawArgs], { env, stdio: ['ignore', out, 'ignore'] });
      children.add(p);
      return {
        async stop() {
          await stopProcess(p);
          children.delete(p);
          fs.closeSync(out);
          const bytes = fs.readFileSync(file);
          fs.rmSync(file, { force: true });
          return new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.byteLength / 4));
        }
      };
    },
    async stop() {
      for (const c of children) await stopProcess(c);
      await stopProcess(daemon);
      fs.closeSync(log);
      fs.rmSync(dir, { recursive: true, force: true });
    }
  };
}

// ---- signals ----

// A tone in beeps (300 ms on, 200 ms off): a steady tone is background noise to a noise
// suppressor and would be taken out, as it should be.
export function beeps(hz: number, seconds: number, amplitude = 0.3): Float32Array {
  const out = new Float32Array(Math.round(seconds * RATE));
  for (let i = 0; i < out.length; i++) {
    if (i % (RATE / 2) < 0.3 * RATE) out[i] = amplitude * Math.sin((2 * Math.PI * hz * i) / RATE);
  }
  return out;
}

// The amplitude of one frequency in each 100 ms window.
export function toneLevels(x: Float32Array, hz: number): number[] {
  const n = RATE / 10;
  const levels: number[] = [];
  const w = (2 * Math.PI * hz) / RATE;
  const c = 2 * Math.cos(w);
  for (let start = 0; start + n <= x.length; start += n) {
    let s1 = 0;
    let s2 = 0;
    for (let i = 0; i < n; i++) {
      const s0 = x[start + i] + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    levels.push(Math.sqrt(Math.max(0, 2 * (s1 * s1 + s2 * s2 - c * s1 * s2))) / n);
  }
  return levels;
}

export function rms(x: Float32Array): number {
  let sum = 0;
  for (const v of x) sum += v * v;
  return x.length ? Math.sqrt(sum / x.length) : 0;
}
