// The room sidebar in narrow windows: below NARROW_PX of window width it leaves the layout and
// opens over the page from a "Rooms" toggle in the page's top bar. The server layout provides
// one RoomsNav to the pages inside it.
import { getContext, setContext } from 'svelte';

// Measured: below this width a 240 px sidebar beside the 88 px rail leaves the room's chat
// bar less than a 240 px composer with its Send button, even with Join Voice moved below.
export const NARROW_PX = 720;

export const TOGGLE_ID = 'rooms-toggle';

export class RoomsNav {
  open = $state(false);

  toggle = () => {
    this.open = !this.open;
  };

  // Closes the sidebar; with `refocus` the focus goes back to the toggle that opened it.
  close = (refocus = false) => {
    if (!this.open) return;
    this.open = false;
    if (refocus) document.getElementById(TOGGLE_ID)?.focus();
  };
}

const KEY = Symbol('juv.rooms-nav');

export function provideRoomsNav(nav: RoomsNav): void {
  setContext(KEY, nav);
}

export function useRoomsNav(): RoomsNav | undefined {
  return getContext<RoomsNav | undefined>(KEY);
}
