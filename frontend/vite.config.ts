// Builds the Cockpit into dist/ (index.html + assets/), which the daemon embeds.
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react()],
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    // The first page needs the terminal emulator (about 90 kB gzip) and React; the rest of the
    // views are split off and loaded on demand.
    chunkSizeWarningLimit: 600,
  },
  test: {
    environment: "jsdom",
    environmentOptions: { jsdom: { url: "http://127.0.0.1/" } },
    include: ["src/**/*.test.ts"],
  },
});
