// The page is built into four files the program embeds: the page, one
// script chunk, one stylesheet and the logo. Nothing is inlined, split or
// preloaded, so the page names exactly the files of the build.
import { defineConfig } from "vite";

export default defineConfig({
  // Vite's cache stays out of the source tree (the build passes its folder).
  cacheDir: process.env.VOCARIN_VITE_CACHE ?? "node_modules/.vite",
  esbuild: { jsx: "automatic" },
  build: {
    target: "es2022",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  // `npm run dev`: style work in a browser only; the program never loads
  // its page from here.
  server: { port: 1420, strictPort: true },
});
