/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// Formatters read local time; the tests pin it so their expected texts hold anywhere.
process.env.TZ = 'UTC';

export default defineConfig({
  plugins: [react(), tailwindcss()],
  // The app serves the page from its own origin's root, so asset paths stay absolute.
  base: '/',
  server: { port: 5175, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/setup.ts'],
    css: false,
    restoreMocks: true,
  },
});
