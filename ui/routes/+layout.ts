// Single-page application: everything renders in the web view.
export const ssr = false;
export const prerender = false;
export const trailingSlash = 'never';
