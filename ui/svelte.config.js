import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
export default {
  preprocess: vitePreprocess(),
  kit: {
    // Single-page app: every client route is answered with index.html by the host.
    adapter: adapter({ pages: 'build', assets: 'build', fallback: 'index.html', strict: false }),
    files: {
      src: '.',
      assets: 'static',
      routes: 'routes',
      lib: 'core',
      appTemplate: 'app.html',
      errorTemplate: 'error.html'
    },
    alias: {
      $core: 'core',
      $stores: 'stores',
      $components: 'components'
    },
    output: { preloadStrategy: 'modulepreload' }
  }
};
