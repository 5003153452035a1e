// The remote layer's test sshd (ui/src/remote/testing/sshd.ts: a real OpenSSH
// server on 127.0.0.1 with tmux on a private socket), bundled for plain Node
// with the interface's esbuild, so the end-to-end tests and the benchmarks run
// the same fixture as the interface's tests.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { build } from "../../../ui/node_modules/esbuild/lib/main.js";

/** The fixture module: startSshd, sshdAvailable, PASSWORD_USER, passwordAccount. */
export const loadSshd = () => loadFixture("sshd.ts");

/** The network namespace fixture (ui/src/remote/testing/netns.ts): createNetns, netnsAvailable. */
export const loadNetns = () => loadFixture("netns.ts");

/**
 * Lets esbuild read `import text from "file?raw"` as Vite does (the sshd
 * fixture takes its sshd_config template so): the file's text as a string.
 */
export const rawImports = {
  name: "raw",
  setup(build) {
    build.onResolve({ filter: /\?raw$/ }, (args) => ({
      path: resolve(args.resolveDir, args.path.replace(/\?raw$/, "")),
      namespace: "raw",
    }));
    build.onLoad({ filter: /.*/, namespace: "raw" }, (args) => ({
      contents: readFileSync(args.path, "utf8"),
      loader: "text",
    }));
  },
};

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
      plugins: [rawImports],
      logLevel: "warning",
    });
    return await import(outfile);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
