import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { render, screen, fireEvent } from '@testing-library/svelte';
import ScreenShareStage from './ScreenShareStage.svelte';
import SharePicker from './SharePicker.svelte';
import { pickShareSource, sharePicker } from '$stores/share';
import { canvasSize, nativeShareTrack, resetNativeShares, FrameParser, FRAMES_PATH } from '$core/share-video';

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

// A frame record as the host writes it (src/shell/frame_stream.hpp).
interface Frame {
  userId: string;
  keyframe?: boolean;
  width?: number;
  height?: number;
  timestamp?: number;
  data?: number[];
}
function record(f: Frame): Uint8Array {
  const id = new TextEncoder().encode(f.userId);
  const data = f.data ?? [0, 1, 2];
  const out = new Uint8Array(4 + 14 - 4 + id.length + data.length);
  const v = new DataView(out.buffer);
  v.setUint32(0, out.length - 4, true);
  out[4] = f.keyframe ? 1 : 0;
  v.setUint16(5, f.width ?? 0, true);
  v.setUint16(7, f.height ?? 0, true);
  v.setUint32(9, f.timestamp ?? 0, true);
  out[13] = id.length;
  out.set(id, 14);
  out.set(data, 14 + id.length);
  return out;
}

let invoke: ReturnType<typeof vi.fn>;
// The host's frames response, once the page asked for it.
let frames: ReadableStreamDefaultController<Uint8Array> | null;
const framesAsked = () => expect(frames).not.toBeNull();
const send = async (...fs: Frame[]) => {
  for (const f of fs) frames!.enqueue(record(f));
  await new Promise((r) => setTimeout(r, 0));
};

beforeEach(() => {
  invoke = vi.fn(async (_cmd: string, _args?: unknown) => null);
  frames = null;
  (globalThis as { __JUV__?: unknown }).__JUV__ = { invoke, on: () => () => {} };
  vi.stubGlobal(
    'fetch',
    vi.fn(async (path: string) => {
      expect(path).toBe(FRAMES_PATH);
      return { ok: true, body: new ReadableStream<Uint8Array>({ start: (c) => void (frames = c) }) };
    })
  );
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
    await vi.waitFor(framesAsked);
    const frame = (extra: Partial<Frame>) => send({ userId: 'ana', timestamp: 90, ...extra });

    await frame({ keyframe: false });
    expect(decoders).toHaveLength(0);
    await frame({ keyframe: true, width: 900, height: 720 });
    await frame({ keyframe: false, timestamp: 3090 });
    await send({ userId: 'bo', keyframe: true, width: 1, height: 1 }); // not watched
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
    await frame({ keyframe: false });
    expect(invoke).toHaveBeenCalledWith('request_keyframe', { userId: 'ana' });
    await frame({ keyframe: false });
    expect(decoders[0].chunks).toHaveLength(2);
    await frame({ keyframe: true, width: 900, height: 720 });
    expect(decoders).toHaveLength(2);
  });

  it('after the frames response ended, reads it again and starts decoding over at a keyframe', async () => {
    vi.stubGlobal('VideoDecoder', FakeDecoder);
    vi.stubGlobal('EncodedVideoChunk', class {});
    decoders.length = 0;
    nativeShareTrack('ana').attach(document.createElement('canvas'));
    await vi.waitFor(framesAsked);
    await send({ userId: 'ana', keyframe: true, width: 64, height: 36 });
    expect(decoders).toHaveLength(1);
    // The host started another response: frames on their way were lost.
    frames!.close();
    frames = null;
    await vi.waitFor(framesAsked, { timeout: 5000 });
    expect(invoke).toHaveBeenCalledWith('request_keyframe', { userId: 'ana' });
    expect(decoders[0].state).toBe('closed');
    await send({ userId: 'ana', keyframe: false });
    expect(decoders).toHaveLength(1);
    await send({ userId: 'ana', keyframe: true, width: 64, height: 36 });
    expect(decoders).toHaveLength(2);
  });
});

describe('the frames from the host', () => {
  const records = [record({ userId: 'ana', keyframe: true, width: 1280, height: 720, timestamp: 0x01020304, data: [9, 8, 7] }), record({ userId: 'bo', data: [] }), record({ userId: 'éa', data: [5] })];
  const all = new Uint8Array(records.reduce((n, r) => n + r.length, 0));
  records.reduce((at, r) => (all.set(r, at), at + r.length), 0);
  const expected = [
    { userId: 'ana', keyframe: true, width: 1280, height: 720, timestamp: 0x01020304, data: [9, 8, 7] },
    { userId: 'bo', keyframe: false, width: 0, height: 0, timestamp: 0, data: [] },
    { userId: 'éa', keyframe: false, width: 0, height: 0, timestamp: 0, data: [5] }
  ];
  const parse = (chunks: Uint8Array[]) => {
    const parser = new FrameParser();
    return chunks.flatMap((c) => parser.push(c)).map((r) => ({ ...r, data: [...r.data] }));
  };

  it.each([
    ['all in one chunk', [all.length]],
    ['a byte at a time', Array.from({ length: all.length }, () => 1)],
    ['cut inside the length', [2, all.length - 2]],
    ['cut inside the user id', [15, all.length - 15]],
    ['cut at a record end', [records[0].length, all.length - records[0].length]],
    ['with empty chunks', [0, 5, 0, all.length - 5]]
  ])('are whole records however they are cut: %s', (_name, sizes) => {
    let at = 0;
    const chunks = sizes.map((n) => all.subarray(at, (at += n)));
    expect(parse(chunks)).toEqual(expected);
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
    await vi.waitFor(framesAsked);
    const key = (width: number, height: number) => send({ userId: 'bo', keyframe: true, width, height });
    resize(grid, 640, 360);
    await key(1280, 720);
    resize(thumbnail, 100, 60);
    track.detach(grid);
    // The sharer answers the smaller size before it was told (another viewer's change).
    await key(640, 360);
    expect(decoders).toHaveLength(2);
    await vi.waitFor(() => expect(told().at(-1)).toMatchObject({ userId: 'bo', width: 100, height: 60 }), { timeout: 5000 });
    track.detach(thumbnail);
    await key(100, 56);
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
