import { defineConfig } from 'vitest/config';

// Relative URLs so the same tree works at "/" and under "/app/".
export default defineConfig({
  base: './',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: { outDir: 'dist', emptyOutDir: true, assetsDir: 'assets', target: 'es2022' },
  server: { proxy: { '/api': 'http://127.0.0.1:7321', '/ws': { target: 'ws://127.0.0.1:7321', ws: true } } },
  test: { include: ['src/**/*.test.ts'], environment: 'node' },
});
