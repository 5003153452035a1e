/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The interface's compiled-in client settings: config/backend.json, or the file
// that PLOVRIN_BACKEND_CONFIG names (a deployment of its own).
const backendPath =
  process.env.PLOVRIN_BACKEND_CONFIG ??
  fileURLToPath(new URL("../config/backend.json", import.meta.url));
const backend = JSON.parse(readFileSync(backendPath, "utf8"));

export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss()],
  define: {
    __PLOVRIN_BACKEND__: JSON.stringify(backend),
  },
  build: {
    outDir: fileURLToPath(new URL("../dist", import.meta.url)),
    emptyOutDir: true,
    // One script, one stylesheet: the host embeds every file of dist/.
    cssCodeSplit: false,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  // Under Vitest only: the test sshd's configuration is read from
  // tests/support (a ?raw import, which Vite checks against this list).
  server: process.env.VITEST
    ? {
        fs: {
          allow: [
            fileURLToPath(new URL(".", import.meta.url)),
            fileURLToPath(new URL("../tests/support", import.meta.url)),
          ],
        },
      }
    : undefined,
  test: {
    environment: "node",
    include: ["src/**/*.test.{ts,tsx}"],
    reporters: ["default", "./src/testing/skipReporter.ts"],
    globalSetup: ["./src/testing/globalSetup.ts"],
    // Tests over the real bridge, sshd and tmux wait up to 10 s for each
    // condition they look for; on a loaded machine several such waits add up.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
