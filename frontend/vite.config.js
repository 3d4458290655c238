import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// Every engine the page runs in reads WOFF2: the older WOFF copies stay out of the build.
const woff2Only = {
  name: 'woff2-only',
  enforce: 'pre',
  transform(code, id) {
    if (!/@fontsource[\\/].*\.css$/.test(id)) return null;
    return code.replace(/,\s*url\([^)]*\.woff\)\s*format\('woff'\)/g, '');
  },
};

// The program's build hands its own output folder in; a build by hand lands in dist/.
export default defineConfig({
  base: './',
  plugins: [vue(), woff2Only],
  build: {
    outDir: process.env.TW_DIST || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // The first screen parses only the shell and the home screen: the settings, the site rules,
    // the reports and the dialogs come in chunks of their own, each with its own style sheet.
    cssCodeSplit: true,
  },
  test: {
    include: ['tests/**/*.test.js'],
    // Some cases start node or build a folder of their own; on a loaded machine that outlasts the
    // runner's five seconds. The limit only guards against a hang: ctest bounds the whole run.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
