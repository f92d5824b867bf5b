// The short join and leave chimes, synthesised so that no audio files ship with the app.

type AudioContextCtor = new () => AudioContext;

function contextCtor(): AudioContextCtor | undefined {
  const g = globalThis as { AudioContext?: AudioContextCtor; webkitAudioContext?: AudioContextCtor };
  return g.AudioContext ?? g.webkitAudioContext;
}

interface ToneShape {
  from: number;
  to?: number;
  peak: number;
}

function playTone(shape: ToneShape, Ctor: AudioContextCtor | undefined = contextCtor()): void {
  if (!Ctor) return;
  try {
    const ctx = new Ctor();
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    const t0 = ctx.currentTime;
    osc.type = 'sine';
    osc.frequency.setValueAtTime(shape.from, t0);
    if (shape.to !== undefined) osc.frequency.exponentialRampToValueAtTime(shape.to, t0 + 0.12);
    gain.gain.setValueAtTime(0.0001, t0);
    gain.gain.exponentialRampToValueAtTime(shape.peak, t0 + 0.012);
    gain.gain.exponentialRampToValueAtTime(0.0001, t0 + 0.12);
    osc.connect(gain);
    gain.connect(ctx.destination);
    osc.onended = () => {
      void ctx.close().catch(() => {});
    };
    osc.start(t0);
    osc.stop(t0 + 0.13);
  } catch {
    // No sound is better than an error for a chime.
  }
}

export function playJoinTone(Ctor?: AudioContextCtor): void {
  playTone({ from: 880, peak: 0.045 }, Ctor ?? contextCtor());
}

export function playLeaveTone(Ctor?: AudioContextCtor): void {
  playTone({ from: 660, to: 440, peak: 0.04 }, Ctor ?? contextCtor());
}

// The short sound of a direct message or mention: two quick rising notes.
export function playMessageTone(Ctor?: AudioContextCtor): void {
  playTone({ from: 784, to: 1175, peak: 0.05 }, Ctor ?? contextCtor());
}
