// The brand icon is a 2000 px master; at the sizes the interface draws it (16–72 px) the web
// view picks the 144 px copy, which decodes and scales in a fraction of the time and memory.
// The small copies are also each image's `src`: the engine starts loading the `src` as soon as
// the element exists, before the page sets its `srcset`, and so fetched the master for every
// icon drawn.
export const BRAND_ICON_SRC = '/juv-icon-gray-144px.png';
export const BRAND_ICON_SRCSET = '/juv-icon-gray-144px.png 144w, /juv-icon-gray-2000px.png 2000w';

// The same for the logo of the sign-in, set-up and waitlist cards, drawn 40 px high.
export const LOGO_SRC = '/juv_logo_trimmed_dark_mode_276px.png';
export const LOGO_SRCSET = '/juv_logo_trimmed_dark_mode_276px.png 276w, /juv_logo_trimmed_dark_mode.png 1118w';
