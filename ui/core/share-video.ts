// Screen shares on the native voice path, shown in the page. The host sends each whole VP8
// frame of the shares the interface watches on one response that never ends (FRAMES_PATH, read
// as it comes: src/shell/frame_stream.hpp has the layout of a record); one VideoDecoder per
// share (WebCodecs) decodes them, and each picture is drawn once on every canvas that shows
// that share (a grid cell, the focused area, a thumbnail). A canvas holds as many pixels as its
// box shows (its size on the page times the device pixel ratio, in the picture's proportions,
// never more than the picture): a thumbnail or a tile smaller than the picture costs less to
// draw and to put on the page than the picture itself.
//
// nativeShareTrack(userId) is the share's track for the stage: attach(canvas) puts a canvas
// on it, detach(canvas) takes it off. The first canvas makes the host watch the share (it
// subscribes at the voice server) and the last one leaving stops that, so only shares on the
// stage cost anything. A share that only moves on the stage (focused, back to the grid) keeps
// being watched and its decoder, and a new canvas shows the last picture at once.
//
// The host also learns how large the page shows each share (the largest of its canvases' boxes
// in device pixels: a focused or full-screen tile asks for more than a thumbnail), and passes
// it on to the sharer, who then encodes no larger: decoding and drawing a picture of the tile's
// size costs far less than one of the screen's. A first size goes at once, later changes once
// the layout has settled for a moment.
//
// Exports:
//   nativeShareTrack(userId) -> NativeShareTrack   one object per user, kept while in use
//   isNativeShareTrack(track)                      whether a stage track is one of these
//   resetNativeShares()                            forget every share (leaving voice)
//   FrameParser                                    the host's bytes -> whole frame records
import { requestKeyframe, watchShare } from './native';

export interface NativeShareTrack {
  readonly kind: 'video';
  readonly native: true;
  readonly userId: string;
  attach(canvas: HTMLCanvasElement): void;
  detach(canvas: HTMLCanvasElement): void;
}

export const FRAMES_PATH = '/_share/frames';

export interface FrameRecord {
  userId: string;
  keyframe: boolean;
  width: number; // of a keyframe; 0 when not known
  height: number;
  timestamp: number; // 90 kHz
  data: Uint8Array;
}

// Cuts the host's bytes, in whatever chunks they come, into frame records: a record may span
// chunks and a chunk may hold several. A record is copied only when it spans chunks.
export class FrameParser {
  private chunks: Uint8Array[] = [];
  private size = 0;
  private ids = new TextDecoder();

  push(chunk: Uint8Array): FrameRecord[] {
    const out: FrameRecord[] = [];
    if (chunk.length > 0) {
      this.chunks.push(chunk);
      this.size += chunk.length;
    }
    while (this.size >= 4) {
      const head = this.peek(4);
      const need = 4 + (head[0] | (head[1] << 8) | (head[2] << 16)) + head[3] * 0x1000000;
      if (this.size < need) break;
      const record = this.parse(this.take(need));
      if (record) out.push(record);
    }
    return out;
  }

  private peek(n: number): Uint8Array {
    return this.chunks[0].length >= n ? this.chunks[0] : this.take(n, false);
  }

  // The next n bytes, taken off the front (or only looked at when `consume` is false).
  private take(n: number, consume = true): Uint8Array {
    const first = this.chunks[0];
    if (first.length >= n) {
      if (consume) {
        if (first.length === n) this.chunks.shift();
        else this.chunks[0] = first.subarray(n);
        this.size -= n;
      }
      return first.subarray(0, n);
    }
    const out = new Uint8Array(n);
    let at = 0;
    let i = 0;
    while (at < n) {
      const c = this.chunks[i];
      const k = Math.min(c.length, n - at);
      out.set(c.subarray(0, k), at);
      at += k;
      if (consume && k === c.length) i++;
      else if (consume) this.chunks[i] = c.subarray(k);
      else i++;
    }
    if (consume) {
      this.chunks.splice(0, i);
      this.size -= n;
    }
    return out;
  }

  private parse(b: Uint8Array): FrameRecord | null {
    if (b.length < 14) return null;
    const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
    const idEnd = 14 + b[13];
    if (idEnd > b.length) return null;
    return {
      keyframe: (b[4] & 1) === 1,
      width: v.getUint16(5, true),
      height: v.getUint16(7, true),
      timestamp: v.getUint32(9, true),
      userId: this.ids.decode(b.subarray(14, idEnd)),
      data: b.subarray(idEnd)
    };
  }
}

// A decoder that has this many frames waiting is behind: drop them and restart at a keyframe.
const MAX_DECODE_QUEUE = 4;
// A share off the stage this long is no longer watched (a layout change puts it back sooner).
const UNWATCH_AFTER_MS = 250;
// A changed tile size is told once it stayed this long (a window being resized changes it often).
const SIZE_SETTLE_MS = 300;

// Once the frames' response ended (the host replaced it), it is fetched again after this long.
const REOPEN_AFTER_MS = 500;

// The boxes of the canvases on the page (CSS pixels), kept up to date where the page can watch
// them; read from the element otherwise.
const boxes = new WeakMap<HTMLCanvasElement, { width: number; height: number }>();
const resized = new WeakMap<HTMLCanvasElement, () => void>();
let resizes: ResizeObserver | null = null;

function observe(canvas: HTMLCanvasElement, onResize: () => void): void {
  if (typeof ResizeObserver === 'undefined') return;
  resizes ??= new ResizeObserver((entries) => {
    for (const e of entries) {
      const c = e.target as HTMLCanvasElement;
      const box = e.contentBoxSize?.[0];
      boxes.set(c, box ? { width: box.inlineSize, height: box.blockSize } : { width: c.clientWidth, height: c.clientHeight });
      resized.get(c)?.();
    }
  });
  resized.set(canvas, onResize);
  resizes.observe(canvas);
}

function unobserve(canvas: HTMLCanvasElement): void {
  resizes?.unobserve(canvas);
  resized.delete(canvas);
  boxes.delete(canvas);
}

// The size the page shows a share at: the largest of its canvases' boxes in device pixels (0 x 0
// while no box is known).
function shownSize(boxList: Iterable<{ width: number; height: number } | undefined>, ratio: number) {
  let width = 0;
  let height = 0;
  for (const box of boxList) {
    if (!box || !(box.width > 0 && box.height > 0)) continue;
    width = Math.max(width, Math.round(box.width * ratio));
    height = Math.max(height, Math.round(box.height * ratio));
  }
  return { width, height };
}

// The canvas size for a picture of width x height: its box in device pixels, in the picture's
// proportions (the box shows it letterboxed), at most the picture's own size; the picture's
// size when the box is not known (not on the page).
export function canvasSize(box: { width: number; height: number }, ratio: number, width: number, height: number) {
  if (!(box.width > 0 && box.height > 0) || !(width > 0 && height > 0)) return { width, height };
  const scale = Math.min(1, (box.width * ratio) / width, (box.height * ratio) / height);
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

class ShareStream implements NativeShareTrack {
  readonly kind = 'video' as const;
  readonly native = true as const;
  private canvases = new Set<HTMLCanvasElement>();
  private decoder: VideoDecoder | null = null;
  private size = { width: 0, height: 0 };
  private waitingForKey = true;
  private watching = false;
  private unwatchTimer: ReturnType<typeof setTimeout> | null = null;
  private sizeTimer: ReturnType<typeof setTimeout> | null = null;
  private told = { width: 0, height: 0 };
  private last: VideoFrame | null = null;

  constructor(readonly userId: string) {}

  attach(canvas: HTMLCanvasElement): void {
    if (this.canvases.has(canvas)) return;
    this.canvases.add(canvas);
    observe(canvas, () => {
      if (!this.canvases.has(canvas)) return;
      if (this.last) this.paint(canvas, this.last);
      this.sizeChanged();
    });
    if (this.unwatchTimer) clearTimeout(this.unwatchTimer);
    this.unwatchTimer = null;
    if (this.last) this.paint(canvas, this.last);
    if (!this.watching) {
      this.watching = true;
      ensureListening();
      void watchShare(this.userId, true).catch(() => {});
    }
  }

  detach(canvas: HTMLCanvasElement): void {
    if (!this.canvases.delete(canvas)) return;
    unobserve(canvas);
    if (!this.watching) return;
    if (this.canvases.size > 0) this.sizeChanged();
    else this.unwatchTimer = setTimeout(() => this.unwatch(), UNWATCH_AFTER_MS);
  }

  // Tells the host the size the page shows this share at: the first at once, a change once no
  // other came for a moment (each step of a window being resized starts the wait again).
  private sizeChanged(): void {
    if (!this.watching) return;
    if (this.sizeTimer) clearTimeout(this.sizeTimer);
    this.sizeTimer = null;
    if (this.told.width === 0) this.tellSize();
    else this.sizeTimer = setTimeout(() => this.tellSize(), SIZE_SETTLE_MS);
  }

  private tellSize(): void {
    this.sizeTimer = null;
    if (!this.watching) return;
    const size = shownSize([...this.canvases].map((c) => boxes.get(c)), globalThis.devicePixelRatio || 1);
    if (size.width === this.told.width && size.height === this.told.height) return;
    this.told = size;
    void watchShare(this.userId, true, size).catch(() => {});
  }

  watched(): boolean {
    return this.watching;
  }

  // Whether pictures are being decoded (past a keyframe).
  decoding(): boolean {
    return this.watching && !!this.decoder;
  }

  private unwatch(): void {
    this.unwatchTimer = null;
    this.watching = false;
    this.told = { width: 0, height: 0 };
    void watchShare(this.userId, false).catch(() => {});
    this.close();
  }

  close(): void {
    if (this.unwatchTimer) clearTimeout(this.unwatchTimer);
    this.unwatchTimer = null;
    if (this.sizeTimer) clearTimeout(this.sizeTimer);
    this.sizeTimer = null;
    this.closeDecoder();
  }

  // Decoding starts over at the next keyframe; what is watched and told stays as it is.
  private closeDecoder(): void {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
    this.waitingForKey = true;
    this.last?.close();
    this.last = null;
  }

  take(p: FrameRecord): void {
    if (typeof VideoDecoder === 'undefined') return;
    const key = p.keyframe;
    if (key) {
      const width = p.width || this.size.width;
      const height = p.height || this.size.height;
      // A new picture size (a resized window) starts a decoder of that size.
      if (!this.decoder || this.decoder.state === 'closed' || width !== this.size.width || height !== this.size.height) {
        this.closeDecoder();
        this.size = { width, height };
        this.decoder = new VideoDecoder({
          output: (frame) => this.draw(frame),
          error: () => this.restart()
        });
        this.decoder.configure({ codec: 'vp8', codedWidth: width, codedHeight: height, optimizeForLatency: true });
      }
      this.waitingForKey = false;
    }
    if (this.waitingForKey || !this.decoder || this.decoder.state !== 'configured') return;
    if (this.decoder.decodeQueueSize > MAX_DECODE_QUEUE) {
      this.restart();
      return;
    }
    const timestamp = Math.round((p.timestamp * 1000) / 90);
    this.decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp, data: p.data }));
  }

  // The decoder failed or fell behind, or frames were lost between the host and the page:
  // decoding restarts at a keyframe the host asks for.
  restart(): void {
    this.closeDecoder();
    if (this.watched()) void requestKeyframe(this.userId).catch(() => {});
  }

  private paint(canvas: HTMLCanvasElement, frame: VideoFrame): void {
    const box = boxes.get(canvas) ?? { width: canvas.clientWidth, height: canvas.clientHeight };
    const size = canvasSize(box, globalThis.devicePixelRatio || 1, frame.displayWidth, frame.displayHeight);
    if (canvas.width !== size.width || canvas.height !== size.height) {
      canvas.width = size.width;
      canvas.height = size.height;
    }
    // Opaque: the page then composites the tile without blending it (a quarter less CPU).
    canvas.getContext('2d', { alpha: false })?.drawImage(frame, 0, 0, size.width, size.height);
  }

  // Draws the picture everywhere it is shown and keeps it for a canvas that comes later.
  private draw(frame: VideoFrame): void {
    for (const canvas of this.canvases) this.paint(canvas, frame);
    this.last?.close();
    this.last = frame;
  }
}

const streams = new Map<string, ShareStream>();
let reading: AbortController | null = null;

// Reads the host's frames while shares are watched; a response that ends (the host started
// another) is fetched again, and the watched shares start over at keyframes, since what was on
// its way is lost.
function ensureListening(): void {
  if (reading || !(globalThis as { __JUV__?: unknown }).__JUV__) return;
  const control = new AbortController();
  reading = control;
  void readFrames(control.signal)
    .catch(() => {})
    .finally(() => {
      if (reading !== control) return;
      reading = null;
      if ([...streams.values()].some((s) => s.watched())) setTimeout(ensureListening, REOPEN_AFTER_MS);
    });
}

async function readFrames(signal: AbortSignal): Promise<void> {
  const response = await fetch(FRAMES_PATH, { cache: 'no-store', signal });
  if (!response.ok || !response.body) return;
  for (const s of streams.values()) if (s.decoding()) s.restart();
  const reader = response.body.getReader();
  const parser = new FrameParser();
  for (;;) {
    const { value, done } = await reader.read();
    if (done || signal.aborted) return;
    for (const record of parser.push(value)) {
      const s = streams.get(record.userId);
      if (s?.watched()) s.take(record);
    }
  }
}

export function nativeShareTrack(userId: string): NativeShareTrack {
  let s = streams.get(userId);
  if (!s) {
    s = new ShareStream(userId);
    streams.set(userId, s);
  }
  return s;
}

export function isNativeShareTrack(track: unknown): track is NativeShareTrack {
  return !!track && typeof track === 'object' && (track as { native?: unknown }).native === true;
}

export function resetNativeShares(): void {
  for (const s of streams.values()) s.close();
  streams.clear();
  reading?.abort();
  reading = null;
}
