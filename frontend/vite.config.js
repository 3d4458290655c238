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
    // One script module and one style sheet: the page is small and loaded from the program itself.
    cssCodeSplit: false,
    rolldownOptions: { output: { codeSplitting: false } },
  },
  test: {
    include: ['tests/**/*.test.js'],
  },
});
