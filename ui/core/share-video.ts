// Screen shares on the native voice path, shown in the page. The host sends each whole VP8
// frame of the shares the interface watches as a "share://frame" event; one VideoDecoder per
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
// Exports:
//   nativeShareTrack(userId) -> NativeShareTrack   one object per user, kept while in use
//   isNativeShareTrack(track)                      whether a stage track is one of these
//   resetNativeShares()                            forget every share (leaving voice)
import { listen } from './shell';
import { requestKeyframe, watchShare } from './native';

export interface NativeShareTrack {
  readonly kind: 'video';
  readonly native: true;
  readonly userId: string;
  attach(canvas: HTMLCanvasElement): void;
  detach(canvas: HTMLCanvasElement): void;
}

interface FramePayload {
  userId?: unknown;
  timestamp?: unknown;
  keyframe?: unknown;
  width?: unknown;
  height?: unknown;
  data?: unknown;
}

// A decoder that has this many frames waiting is behind: drop them and restart at a keyframe.
const MAX_DECODE_QUEUE = 4;
// A share off the stage this long is no longer watched (a layout change puts it back sooner).
const UNWATCH_AFTER_MS = 250;

function bytesOf(base64: string): Uint8Array {
  const from = (Uint8Array as unknown as { fromBase64?: (s: string) => Uint8Array }).fromBase64;
  if (from) return from(base64);
  const text = atob(base64);
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
  return out;
}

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
  private last: VideoFrame | null = null;

  constructor(readonly userId: string) {}

  attach(canvas: HTMLCanvasElement): void {
    if (this.canvases.has(canvas)) return;
    this.canvases.add(canvas);
    observe(canvas, () => {
      if (this.last && this.canvases.has(canvas)) this.paint(canvas, this.last);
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
    if (this.canvases.size > 0 || !this.watching) return;
    this.unwatchTimer = setTimeout(() => this.unwatch(), UNWATCH_AFTER_MS);
  }

  watched(): boolean {
    return this.watching;
  }

  private unwatch(): void {
    this.unwatchTimer = null;
    this.watching = false;
    void watchShare(this.userId, false).catch(() => {});
    this.close();
  }

  close(): void {
    if (this.unwatchTimer) clearTimeout(this.unwatchTimer);
    this.unwatchTimer = null;
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
    this.waitingForKey = true;
    this.last?.close();
    this.last = null;
  }

  take(p: FramePayload): void {
    if (typeof p.data !== 'string' || typeof VideoDecoder === 'undefined') return;
    const key = p.keyframe === true;
    if (key) {
      const width = typeof p.width === 'number' ? p.width : this.size.width;
      const height = typeof p.height === 'number' ? p.height : this.size.height;
      // A new picture size (a resized window) starts a decoder of that size.
      if (!this.decoder || this.decoder.state === 'closed' || width !== this.size.width || height !== this.size.height) {
        this.close();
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
    const timestamp = typeof p.timestamp === 'number' ? Math.round((p.timestamp * 1000) / 90) : 0;
    this.decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp, data: bytesOf(p.data) }));
  }

  // The decoder failed or fell behind: decoding restarts at a keyframe the host asks for.
  private restart(): void {
    this.close();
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
let listening: Promise<() => void> | null = null;

function ensureListening(): void {
  listening ??= listen<FramePayload>('share://frame', (e) => {
    const p = e.payload ?? {};
    if (typeof p.userId !== 'string') return;
    const s = streams.get(p.userId);
    if (s?.watched()) s.take(p);
  });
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
  void listening?.then((off) => off());
  listening = null;
}
