// The remote layer's test sshd (ui/src/remote/testing/sshd.ts: a real OpenSSH
// server on 127.0.0.1 with tmux on a private socket), bundled for plain Node
// with the interface's esbuild, so the end-to-end tests and the benchmarks run
// the same fixture as the interface's tests.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { build } from "../../../ui/node_modules/esbuild/lib/main.js";

/** The fixture module: startSshd, sshdAvailable, PASSWORD_USER, passwordAccount. */
export const loadSshd = () => loadFixture("sshd.ts");

/** The network namespace fixture (ui/src/remote/testing/netns.ts): createNetns, netnsAvailable. */
export const loadNetns = () => loadFixture("netns.ts");

async function loadFixture(name) {
  const dir = mkdtempSync(join(tmpdir(), "plovrin-sshd-fixture-"));
  const outfile = join(dir, name.replace(/\.ts$/, ".mjs"));
  try {
    await build({
      entryPoints: [resolve(import.meta.dirname, "../../../ui/src/remote/testing", name)],
      bundle: true,
      platform: "node",
      format: "esm",
      outfile,
      logLevel: "warning",
    });
    return await import(outfile);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
