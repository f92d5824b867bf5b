// Keyboard focus helpers for modal surfaces.

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])'
].join(',');

export function focusableIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => !el.hidden);
}

// Keeps Tab and Shift+Tab cycling inside `node`, moves focus into it when it appears (the
// element marked data-autofocus, else the first focusable one, else the node itself), and gives
// focus back to what had it before when the node goes away.
export function trapFocus(node: HTMLElement) {
  const before = document.activeElement as HTMLElement | null;

  function onKeydown(e: KeyboardEvent) {
    if (e.key !== 'Tab') return;
    const items = focusableIn(node);
    if (items.length === 0) {
      e.preventDefault();
      node.focus();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    const active = document.activeElement;
    if (e.shiftKey && (active === first || !node.contains(active))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (active === last || !node.contains(active))) {
      e.preventDefault();
      first.focus();
    }
  }

  queueMicrotask(() => {
    if (node.contains(document.activeElement)) return;
    const target = node.querySelector<HTMLElement>('[data-autofocus]') ?? focusableIn(node)[0] ?? node;
    target.focus();
  });
  node.addEventListener('keydown', onKeydown);
  return {
    destroy() {
      node.removeEventListener('keydown', onKeydown);
      // Focus goes back where it was; when that is gone (the message just deleted, the row just
      // removed) or the surface left it elsewhere on purpose, to the screen's main control.
      const active = document.activeElement;
      const lost = !active || active === document.body || node.contains(active);
      if (!lost) return;
      // Decided once the page has finished this update: what the confirmed action removes (the
      // deleted message and its options button) may go in the same update as the dialog.
      queueMicrotask(() => {
        const now = document.activeElement;
        if (now && now !== document.body) return;
        if (before && before.isConnected && typeof before.focus === 'function' && before !== document.body) before.focus();
        else focusMain();
      });
    }
  };
}

// ---- the screen's main control -----------------------------------------------------------
//
// Each screen marks the control a keyboard user starts from with data-main-control (the
// composer in rooms and conversations); screens without one are entered at their heading
// (an h1 with tabindex="-1"). After a navigation, focus goes there as soon as the screen has
// drawn it, unless the user has moved the focus in the meantime.

const MAIN_CONTROL = '[data-main-control]:not([disabled])';

function mainTarget(): HTMLElement | null {
  const control = document.querySelector<HTMLElement>(MAIN_CONTROL);
  if (control && control.closest('[inert]') === null) return control;
  const main = document.querySelector('main') ?? document.body;
  const heading = main.querySelector<HTMLElement>('h1[tabindex="-1"]');
  return heading && heading.closest('[inert]') === null ? heading : null;
}

/** Focuses the screen's main control (else its heading); false when the screen has neither yet. */
export function focusMain(): boolean {
  const target = mainTarget();
  if (!target) return false;
  target.focus();
  return document.activeElement === target;
}

let pending: (() => void) | null = null;

/**
 * Moves the focus to the screen's main control once it is on the page: at once when it is
 * there, else when the page has drawn it (within `timeoutMs`). A user who moves the focus
 * first, or a later request, cancels it.
 */
export function focusMainWhenReady(timeoutMs = 5000): void {
  pending?.();
  const startedOn = document.activeElement;
  const userMoved = () => {
    const now = document.activeElement;
    return now !== startedOn && now !== null && now !== document.body;
  };
  let observer: MutationObserver | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const stop = () => {
    observer?.disconnect();
    if (timer) clearTimeout(timer);
    observer = null;
    timer = null;
    if (pending === stop) pending = null;
  };
  const attempt = () => {
    if (userMoved()) return stop();
    if (focusMain()) stop();
  };
  pending = stop;
  attempt();
  if (pending !== stop) return;
  observer = new MutationObserver(attempt);
  observer.observe(document.body, { childList: true, subtree: true });
  timer = setTimeout(stop, timeoutMs);
}

// ---- what an overlay covers ----------------------------------------------------------------

/**
 * While `active`, everything on the page beside `node` and its ancestors is inert: nothing
 * under a full-window overlay can be reached by Tab or read out. Undone when it ends.
 */
export function inertOthers(node: HTMLElement, active: boolean) {
  let marked: HTMLElement[] = [];
  const release = () => {
    for (const el of marked) el.removeAttribute('inert');
    marked = [];
  };
  const apply = (on: boolean) => {
    release();
    if (!on) return;
    for (let el: HTMLElement | null = node; el && el !== document.body; el = el.parentElement) {
      const parent: HTMLElement | null = el.parentElement;
      if (!parent) break;
      for (const sibling of Array.from(parent.children) as Element[]) {
        if (sibling === el || !(sibling instanceof HTMLElement) || sibling.hasAttribute('inert')) continue;
        if (sibling.tagName === 'SCRIPT' || sibling.tagName === 'STYLE') continue;
        sibling.setAttribute('inert', '');
        marked.push(sibling);
      }
    }
  };
  apply(active);
  return {
    update: apply,
    destroy: release
  };
}
