import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { render, screen, fireEvent } from '@testing-library/svelte';
import ScreenShareStage from './ScreenShareStage.svelte';
import SharePicker from './SharePicker.svelte';
import { pickShareSource, sharePicker } from '$stores/share';
import { canvasSize, nativeShareTrack, resetNativeShares } from '$core/share-video';

// WebCodecs' decoder as far as the page uses it.
class FakeDecoder {
  state = 'unconfigured';
  decodeQueueSize = 0;
  config: unknown = null;
  chunks: Array<{ type: string; timestamp: number }> = [];
  constructor(public init: { output: (f: unknown) => void; error: (e: unknown) => void }) {
    decoders.push(this);
  }
  configure(c: unknown) {
    this.config = c;
    this.state = 'configured';
  }
  decode(chunk: { type: string; timestamp: number }) {
    this.chunks.push(chunk);
  }
  close() {
    this.state = 'closed';
  }
}
const decoders: FakeDecoder[] = [];

let invoke: ReturnType<typeof vi.fn>;
let frameListener: ((e: { payload: unknown }) => void) | null;

beforeEach(() => {
  invoke = vi.fn(async (_cmd: string, _args?: unknown) => null);
  frameListener = null;
  const on = (event: string, h: (e: { payload: unknown }) => void) => {
    if (event === 'share://frame') frameListener = h;
    return () => {};
  };
  (globalThis as { __JUV__?: unknown }).__JUV__ = { invoke, on };
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
});
afterEach(() => {
  vi.useRealTimers();
  resetNativeShares();
  sharePicker.set(null);
  delete (globalThis as { __JUV__?: unknown }).__JUV__;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const watches = () => invoke.mock.calls.filter((c) => c[0] === 'watch_share').map((c) => c[1]);

describe('shares of the native voice path on the stage', () => {
  const entry = (userId: string) => ({
    participantId: userId,
    username: userId,
    displayName: null,
    isLocal: false,
    trackSid: `native:${userId}`,
    track: nativeShareTrack(userId),
    startedAt: ''
  });

  it('are drawn on canvases, watched while on the stage and no longer once off it', async () => {
    const { container, rerender, unmount } = render(ScreenShareStage, {
      shares: [entry('ana'), entry('bo')],
      focusedId: null,
      participants: [],
      onfocus: () => {}
    });
    expect(container.querySelectorAll('canvas')).toHaveLength(2);
    expect(container.querySelector('video')).toBeNull();
    await vi.waitFor(() => expect(watches()).toEqual([{ userId: 'ana', watching: true }, { userId: 'bo', watching: true }]));

    // Focusing ana: her share large, bo's as a thumbnail; both still watched, nothing re-asked.
    await rerender({ focusedId: 'ana' });
    expect(container.querySelectorAll('canvas')).toHaveLength(2);
    expect(watches()).toHaveLength(2);
    // Bo stops sharing: his share leaves the stage and is no longer watched (soon after: a
    // share that only moves on the stage stays watched).
    await rerender({ shares: [entry('ana')] });
    await vi.waitFor(() => expect(watches().at(-1)).toEqual({ userId: 'bo', watching: false }));
    unmount();
    await vi.waitFor(() => expect(watches().at(-1)).toEqual({ userId: 'ana', watching: false }));
  });

  it('decodes from the first keyframe on, sizes the canvas to the picture and asks for a keyframe when behind', async () => {
    decoders.length = 0;
    vi.stubGlobal('VideoDecoder', FakeDecoder);
    vi.stubGlobal('EncodedVideoChunk', class {
      constructor(init: { type: string; timestamp: number }) {
        Object.assign(this, init);
      }
    });
    const canvas = document.createElement('canvas');
    nativeShareTrack('ana').attach(canvas);
    await vi.waitFor(() => expect(frameListener).not.toBeNull());
    const frame = (extra: Record<string, unknown>) => frameListener!({ payload: { userId: 'ana', timestamp: 90, data: 'AAEC', ...extra } });

    frame({ keyframe: false });
    expect(decoders).toHaveLength(0);
    frame({ keyframe: true, width: 900, height: 720 });
    frame({ keyframe: false, timestamp: 3090 });
    frameListener!({ payload: { userId: 'bo', keyframe: true, width: 1, height: 1, data: 'AA' } }); // not watched
    expect(decoders).toHaveLength(1);
    expect(decoders[0].config).toEqual({ codec: 'vp8', codedWidth: 900, codedHeight: 720, optimizeForLatency: true });
    expect(decoders[0].chunks).toMatchObject([{ type: 'key', timestamp: 1000 }, { type: 'delta', timestamp: 34333 }]);

    const first = { displayWidth: 900, displayHeight: 720, close: vi.fn() };
    decoders[0].init.output(first);
    expect([canvas.width, canvas.height]).toEqual([900, 720]);
    // The picture is kept for a canvas that comes later, until the next one replaces it.
    const later = document.createElement('canvas');
    nativeShareTrack('ana').attach(later);
    expect(later.width).toBe(900);
    // A canvas on the page holds what its box shows, in the picture's proportions.
    const small = document.createElement('canvas');
    Object.defineProperties(small, { clientWidth: { value: 450 }, clientHeight: { value: 300 } });
    nativeShareTrack('ana').attach(small);
    expect([small.width, small.height]).toEqual([375, 300]);
    decoders[0].init.output({ displayWidth: 900, displayHeight: 720, close: vi.fn() });
    expect(first.close).toHaveBeenCalled();

    // Frames pile up in the decoder: start again at a keyframe the host asks for.
    decoders[0].decodeQueueSize = 10;
    frame({ keyframe: false });
    expect(invoke).toHaveBeenCalledWith('request_keyframe', { userId: 'ana' });
    frame({ keyframe: false });
    expect(decoders[0].chunks).toHaveLength(2);
    frame({ keyframe: true, width: 900, height: 720 });
    expect(decoders).toHaveLength(2);
  });
});

// The page's resize observer: resize() reports a canvas's new box as the browser would.
class FakeResizeObserver {
  static all: FakeResizeObserver[] = [];
  observed = new Set<Element>();
  constructor(public callback: (entries: unknown[]) => void) {
    FakeResizeObserver.all.push(this);
  }
  observe(e: Element) {
    this.observed.add(e);
  }
  unobserve(e: Element) {
    this.observed.delete(e);
  }
  disconnect() {}
}
const resize = (canvas: HTMLCanvasElement, width: number, height: number) => {
  for (const o of FakeResizeObserver.all)
    if (o.observed.has(canvas)) o.callback([{ target: canvas, contentBoxSize: [{ inlineSize: width, blockSize: height }] }]);
};

describe('the size a share is shown at', () => {
  const told = () => watches().filter((w) => 'width' in w);

  it('goes to the host: the largest box in device pixels, the first at once, changes once settled', () => {
    vi.useFakeTimers();
    vi.stubGlobal('ResizeObserver', FakeResizeObserver);
    vi.stubGlobal('devicePixelRatio', 2);
    const track = nativeShareTrack('ana');
    const grid = document.createElement('canvas');
    const thumbnail = document.createElement('canvas');
    track.attach(grid);
    track.attach(thumbnail);
    resize(grid, 277, 154.5);
    expect(told()).toEqual([{ userId: 'ana', watching: true, width: 554, height: 309 }]);
    // A smaller thumbnail changes nothing; a window being resized is told once it stopped.
    resize(thumbnail, 100, 60);
    resize(grid, 500, 300);
    vi.advanceTimersByTime(200);
    resize(grid, 640, 360);
    vi.advanceTimersByTime(200);
    expect(told()).toHaveLength(1);
    vi.advanceTimersByTime(200);
    expect(told()).toEqual([told()[0], { userId: 'ana', watching: true, width: 1280, height: 720 }]);
    // The large tile leaves the stage: the thumbnail's size is what is shown.
    track.detach(grid);
    vi.advanceTimersByTime(1000);
    expect(told()).toHaveLength(3);
    expect(told()[2]).toMatchObject({ width: 200, height: 120 });
  });

  it('a keyframe of a new size while the share leaves the stage neither keeps it watched nor loses a size', async () => {
    vi.stubGlobal('ResizeObserver', FakeResizeObserver);
    vi.stubGlobal('VideoDecoder', FakeDecoder);
    vi.stubGlobal('EncodedVideoChunk', class {});
    decoders.length = 0;
    const track = nativeShareTrack('bo');
    const grid = document.createElement('canvas');
    const thumbnail = document.createElement('canvas');
    track.attach(grid);
    track.attach(thumbnail);
    await vi.waitFor(() => expect(frameListener).not.toBeNull());
    const key = (width: number, height: number) =>
      frameListener!({ payload: { userId: 'bo', timestamp: 0, keyframe: true, width, height, data: 'AA' } });
    resize(grid, 640, 360);
    key(1280, 720);
    resize(thumbnail, 100, 60);
    track.detach(grid);
    // The sharer answers the smaller size before it was told (another viewer's change).
    key(640, 360);
    expect(decoders).toHaveLength(2);
    await vi.waitFor(() => expect(told().at(-1)).toMatchObject({ userId: 'bo', width: 100, height: 60 }), { timeout: 5000 });
    track.detach(thumbnail);
    key(100, 56);
    await vi.waitFor(() => expect(watches().at(-1)).toEqual({ userId: 'bo', watching: false }), { timeout: 5000 });
  });
});

describe('the canvas size of a share', () => {
  it.each([
    ['a box not known yet: the picture', { width: 0, height: 0 }, 1, [1280, 720]],
    ['a smaller box: the box, in proportion', { width: 640, height: 640 }, 1, [640, 360]],
    ['a high-density screen counts device pixels', { width: 320, height: 240 }, 2, [640, 360]],
    ['a larger box: never more than the picture', { width: 1920, height: 1080 }, 1.5, [1280, 720]]
  ])('%s', (_name, box, ratio, expected) => {
    const { width, height } = canvasSize(box, ratio, 1280, 720);
    expect([width, height]).toEqual(expected);
  });
});

describe('SharePicker', () => {
  const sources = [
    { id: 'screen', kind: 'screen', name: 'Entire screen', width: 1280, height: 1024, preview: 'data:image/jpeg;base64,AA==' },
    { id: 'window:7', kind: 'window', name: '<b>Game</b>', width: 800, height: 600, preview: '' }
  ];

  it('lists screens and windows with previews and gives back the pick and the quality', async () => {
    invoke.mockImplementation(async (cmd: string) => (cmd === 'list_share_sources' ? { backend: 'x11', sources } : null));
    render(SharePicker);
    const choice = pickShareSource();
    await screen.findByText('Entire screen');
    expect(screen.getByText('Screens')).toBeTruthy();
    // Names are text: a window title is never markup.
    expect(screen.getByText('<b>Game</b>')).toBeTruthy();
    expect(document.querySelector('img')?.getAttribute('src')).toBe(sources[0].preview);
    await fireEvent.click(screen.getByText('<b>Game</b>'));
    await fireEvent.change(screen.getByLabelText('Frame rate'), { target: { value: '60' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Share' }));
    await expect(choice).resolves.toEqual({ sourceId: 'window:7', resolution: '720p', fps: 60 });
    expect(screen.queryByTestId('share-picker')).toBeNull();
  });

  it("on Wayland leaves the choice to the system's own dialog; Cancel gives nothing", async () => {
    invoke.mockImplementation(async () => ({ backend: 'portal', sources: [] }));
    render(SharePicker);
    const first = pickShareSource();
    await screen.findByText('Your system will ask which screen or window to share.');
    await fireEvent.click(screen.getByRole('button', { name: 'Share' }));
    await expect(first).resolves.toMatchObject({ sourceId: 'portal' });
    const second = pickShareSource();
    await screen.findByText('Your system will ask which screen or window to share.');
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await expect(second).resolves.toBeNull();
  });
});
