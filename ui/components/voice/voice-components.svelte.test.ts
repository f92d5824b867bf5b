import { describe, it, expect, vi, beforeEach } from 'vitest';
import { render, screen, fireEvent } from '@testing-library/svelte';
import { writable } from 'svelte/store';
import ParticipantGrid from './ParticipantGrid.svelte';
import ScreenShareStage from './ScreenShareStage.svelte';
import JoinVoiceButton from './JoinVoiceButton.svelte';
import { playJoinTone, playLeaveTone } from './tones';

const voice = vi.hoisted(() => ({
  state: null as unknown as import('svelte/store').Writable<{ connected: boolean; roomId: string | null }>,
  joinVoice: vi.fn(),
  leaveVoice: vi.fn()
}));
vi.mock('$stores/voice', () => ({
  get voiceState() {
    return voice.state;
  },
  joinVoice: (id: string) => voice.joinVoice(id),
  leaveVoice: () => voice.leaveVoice(),
  showVoiceNotice: vi.fn()
}));

const person = (userId: string, extra: Record<string, unknown> = {}) => ({
  userId,
  username: userId,
  displayName: null,
  avatarUrl: null,
  isMuted: false,
  isSpeaking: false,
  ...extra
});

describe('ParticipantGrid', () => {
  it('checks speaking before muted', () => {
    render(ParticipantGrid, {
      participants: [
        person('ana', { isMuted: true, isSpeaking: true }),
        person('bo', { isMuted: true }),
        person('cy')
      ]
    });
    const status = screen.getAllByTestId('participant').map((t) => t.querySelector('.status')?.textContent);
    expect(status).toEqual(['Speaking', 'Muted', 'Listening']);
  });

  it('says so when nobody is in voice', () => {
    render(ParticipantGrid, { participants: [] });
    expect(screen.getByText('No participants')).toBeTruthy();
  });
});

describe('ScreenShareStage', () => {
  const track = () => ({ attach: vi.fn((el: HTMLMediaElement) => el), detach: vi.fn((el: HTMLMediaElement) => el) });
  const share = (participantId: string, trackSid: string, isLocal = false) => ({
    participantId,
    username: participantId,
    displayName: null,
    isLocal,
    trackSid,
    track: track(),
    startedAt: ''
  });

  it('mutes only the own share, and uses one column for one share and two for more', async () => {
    const own = share('me', 't1', true);
    const other = share('you', 't2');
    const { container, rerender } = render(ScreenShareStage, {
      shares: [own],
      focusedId: null,
      participants: [],
      onfocus: () => {}
    });
    expect(screen.getByTestId('share-grid').classList.contains('two')).toBe(false);
    await rerender({ shares: [own, other] });
    expect(screen.getByTestId('share-grid').classList.contains('two')).toBe(true);
    const videos = [...container.querySelectorAll('video')];
    expect(videos.map((v) => [v.muted, v.volume])).toEqual([
      [true, 0],
      [false, 1]
    ]);
    expect(own.track.attach).toHaveBeenCalledWith(videos[0]);
  });

  it('a cell press focuses its sharer; the full-screen button does not', async () => {
    const onfocus = vi.fn();
    render(ScreenShareStage, { shares: [share('you', 't2')], focusedId: null, participants: [], onfocus });
    await fireEvent.click(screen.getByTitle('Fullscreen'));
    expect(onfocus).not.toHaveBeenCalled();
    // Two buttons side by side: one control inside another is unreachable for screen readers.
    expect(screen.getByTitle('Fullscreen').parentElement?.closest('button, [role="button"]')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: /you/ }));
    expect(onfocus).toHaveBeenCalledWith('you');
  });

  it('"Grid view" clears the focus', async () => {
    const onfocus = vi.fn();
    render(ScreenShareStage, {
      shares: [share('a', 'a1'), share('b', 'b1')],
      focusedId: 'a',
      participants: [],
      onfocus
    });
    expect(screen.getByTestId('share-focused')).toBeTruthy();
    await fireEvent.click(screen.getByTitle('Grid view'));
    expect(onfocus).toHaveBeenCalledWith(null);
  });
});

describe('JoinVoiceButton', () => {
  beforeEach(() => {
    voice.state = writable({ connected: false, roomId: null });
    voice.joinVoice.mockReset();
    voice.leaveVoice.mockReset().mockResolvedValue(undefined);
  });

  it('starts one join however often it is pressed, and leaves another room first', async () => {
    voice.state.set({ connected: true, roomId: 'other' });
    let finish!: () => void;
    voice.joinVoice.mockImplementation(() => new Promise<void>((r) => (finish = r)));
    render(JoinVoiceButton, { roomId: 'r1' });
    const button = screen.getByRole('button', { name: /Join Voice/ });
    await fireEvent.click(button);
    await fireEvent.click(button);
    await vi.waitFor(() => expect(voice.joinVoice).toHaveBeenCalledTimes(1));
    expect(voice.leaveVoice).toHaveBeenCalledTimes(1);
    expect((button as HTMLButtonElement).disabled).toBe(true);
    finish();
    await vi.waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
  });

  it.each([
    ['an error with a message', new Error('Voice room join did not return SFU connection details'), 'Voice room join did not return SFU connection details'],
    [
      'plain text from the host',
      'connect failed',
      'Failed to join voice. Ensure the API is running and LiveKit is configured (VOICE_PROVIDER=livekit).'
    ]
  ])('reports %s', async (_, failure, shown) => {
    voice.joinVoice.mockRejectedValue(failure);
    const props = $state({ roomId: 'r1', error: null as string | null });
    render(JoinVoiceButton, props);
    await fireEvent.click(screen.getByRole('button', { name: /Join Voice/ }));
    await vi.waitFor(() => expect(props.error).toBe(shown));
  });
});

describe('tones', () => {
  function fakeAudio() {
    const log: unknown[][] = [];
    const param = (name: string) => ({
      setValueAtTime: (v: number, t: number) => log.push([name, 'set', v, t]),
      exponentialRampToValueAtTime: (v: number, t: number) => log.push([name, 'ramp', v, t])
    });
    class Ctx {
      currentTime = 0;
      destination = {};
      createOscillator() {
        return {
          type: '',
          frequency: param('freq'),
          connect: () => {},
          start: (t: number) => log.push(['start', t]),
          stop: (t: number) => log.push(['stop', t]),
          onended: null
        };
      }
      createGain() {
        return { gain: param('gain'), connect: () => {} };
      }
      close() {
        return Promise.resolve();
      }
    }
    return { log, Ctx: Ctx as unknown as new () => AudioContext };
  }

  it('shapes the join chime at 880 Hz and the leave chime sliding from 660 to 440 Hz', () => {
    const join = fakeAudio();
    playJoinTone(join.Ctx);
    expect(join.log).toEqual([
      ['freq', 'set', 880, 0],
      ['gain', 'set', 0.0001, 0],
      ['gain', 'ramp', 0.045, 0.012],
      ['gain', 'ramp', 0.0001, 0.12],
      ['start', 0],
      ['stop', 0.13]
    ]);
    const leave = fakeAudio();
    playLeaveTone(leave.Ctx);
    expect(leave.log.slice(0, 4)).toEqual([
      ['freq', 'set', 660, 0],
      ['freq', 'ramp', 440, 0.12],
      ['gain', 'set', 0.0001, 0],
      ['gain', 'ramp', 0.04, 0.012]
    ]);
  });

  it('stays silent without audio synthesis or when it fails', () => {
    class Broken {
      constructor() {
        throw new Error('no audio');
      }
    }
    expect(() => playJoinTone(Broken as unknown as new () => AudioContext)).not.toThrow();
  });
});
