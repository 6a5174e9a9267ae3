import { defineConfig } from "vitest/config";

export default defineConfig({
  cacheDir: process.env.VOCARIN_VITE_CACHE ?? "node_modules/.vite",
  test: {
    environment: "node",
    include: ["tests/**/*.test.ts"],
    // ctest runs one file per entry; files never share a worker.
    fileParallelism: false,
    testTimeout: 30000,
    hookTimeout: 60000,
  },
});
