import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';

const fonts = fileURLToPath(new URL('./node_modules/@fontsource-variable/hanken-grotesk/files', import.meta.url));

export default defineConfig({
  // The desktop shell serves the build from its own scheme, so every address stays relative.
  base: './',
  plugins: [preact()],
  resolve: { alias: { '@fonts': fonts } },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    // The small cyrillic-ext face (1.6 KiB) goes into the stylesheet; the larger faces stay files.
    assetsInlineLimit: 4096,
    // The policy forbids inline script, and the webview knows module preloads natively.
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        codeSplitting: { groups: [{ name: 'sanitizer', test: /[\\/]node_modules[\\/]dompurify[\\/]/ }] },
      },
    },
  },
  test: {
    include: ['test/**/*.test.ts', 'test/**/*.test.tsx'],
    environment: 'jsdom',
  },
});
