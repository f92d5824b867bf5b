import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  connectVoice,
  disconnectVoice,
  getAudioDevices,
  setDeafened,
  setInputDevice,
  setInputVolume,
  setMuted,
  setOutputDevice,
  setOutputVolume
} from './native';

type Call = [string, Record<string, unknown> | null];

function fakeBridge(answer: (cmd: string) => Promise<unknown> = () => Promise.resolve(null)) {
  const calls: Call[] = [];
  (globalThis as { __JUV__?: unknown }).__JUV__ = {
    invoke: vi.fn((cmd: string, args: Record<string, unknown> | null) => {
      calls.push([cmd, args]);
      return answer(cmd);
    }),
    on: () => () => {}
  };
  return calls;
}

afterEach(() => {
  delete (globalThis as { __JUV__?: unknown }).__JUV__;
});

describe('native bridge', () => {
  it('sends each operation as one command with its camelCase arguments', async () => {
    const calls = fakeBridge();
    await setInputDevice('USB Mic');
    await setOutputDevice('Headset');
    await setInputVolume(1.5);
    await setOutputVolume(0);
    await connectVoice('sfu.example', 7880, 'ab'.repeat(16));
    await disconnectVoice();
    await setMuted(true);
    await setDeafened(false);
    expect(calls).toEqual<Call[]>([
      ['set_input_device', { name: 'USB Mic' }],
      ['set_output_device', { name: 'Headset' }],
      ['set_input_volume', { volume: 1.5 }],
      ['set_output_volume', { volume: 0 }],
      ['connect_voice', { sfuHost: 'sfu.example', sfuPort: 7880, sessionToken: 'ab'.repeat(16) }],
      ['disconnect_voice', null],
      ['set_muted', { muted: true }],
      ['set_deafened', { deafened: false }]
    ]);
  });

  it('returns the device lists as [inputs, outputs]', async () => {
    const lists = [[{ name: 'default', is_default: true }], [{ name: 'default', is_default: true }, { name: 'hdmi', is_default: false }]];
    const calls = fakeBridge(() => Promise.resolve(lists));
    const [inputs, outputs] = await getAudioDevices();
    expect(calls).toEqual([['get_audio_devices', null]]);
    expect(inputs).toHaveLength(1);
    expect(outputs[1]).toEqual({ name: 'hdmi', is_default: false });
  });

  it('passes the host rejection text through unchanged', async () => {
    fakeBridge(() => Promise.reject("Input device 'x' not found"));
    await expect(setInputDevice('x')).rejects.toBe("Input device 'x' not found");
  });

  it('rejects outside the desktop shell', async () => {
    await expect(setMuted(true)).rejects.toBe('Not running in the desktop shell');
  });
});
