// Binds a screen-share track to a <video> element. The user's own share is muted so it never
// echoes; everyone else's plays at full volume.

export interface AttachableTrack {
  attach(el: HTMLMediaElement): HTMLMediaElement;
  detach(el: HTMLMediaElement): HTMLMediaElement;
}

export interface ShareBinding {
  track: AttachableTrack | null | undefined;
  isLocal: boolean;
}

function apply(el: HTMLVideoElement, b: ShareBinding): void {
  el.autoplay = true;
  el.playsInline = true;
  el.controls = false;
  el.muted = b.isLocal;
  el.volume = b.isLocal ? 0 : 1;
  b.track?.attach(el);
}

export function shareVideo(el: HTMLVideoElement, binding: ShareBinding) {
  let current = binding;
  apply(el, current);
  return {
    update(next: ShareBinding) {
      if (next.track === current.track && next.isLocal === current.isLocal) return;
      current.track?.detach(el);
      current = next;
      apply(el, current);
    },
    destroy() {
      current.track?.detach(el);
      el.srcObject = null;
    }
  };
}

export interface CanvasTrack {
  attach(canvas: HTMLCanvasElement): void;
  detach(canvas: HTMLCanvasElement): void;
}

/** Binds a share drawn on a canvas (the host's shares on the native voice path). These carry
 * no sound, so there is nothing to mute for the user's own. */
export function shareCanvas(canvas: HTMLCanvasElement, track: CanvasTrack) {
  let current = track;
  current.attach(canvas);
  return {
    update(next: CanvasTrack) {
      if (next === current) return;
      current.detach(canvas);
      current = next;
      current.attach(canvas);
    },
    destroy() {
      current.detach(canvas);
    }
  };
}

/** Element registry by track id, so full-screen requests find the element that shows a share. */
export function fullscreenRegistry() {
  const elements = new Map<string, HTMLElement>();
  return {
    register(el: HTMLElement, trackSid: string) {
      let key = trackSid;
      elements.set(key, el);
      return {
        update(next: string) {
          if (elements.get(key) === el) elements.delete(key);
          key = next;
          elements.set(key, el);
        },
        destroy() {
          if (elements.get(key) === el) elements.delete(key);
        }
      };
    },
    request(trackSid: string) {
      const el = elements.get(trackSid);
      if (el && typeof el.requestFullscreen === 'function') void el.requestFullscreen().catch(() => {});
    }
  };
}
