// Bundles a benchmark written against the interface's modules (its bench.ts,
// the test sshd's config read as a raw import) with the interface's esbuild,
// and runs it in plain Node with the built bridge and application named in
// its environment. Used by the benchmarks that start test sshd servers.
import { build } from "../ui/node_modules/esbuild/lib/main.js";
import { rawImports } from "../tests/e2e/helpers/sshd.mjs";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("..", import.meta.url));

/**
 * Bundles `dir`/bench.ts and runs it, through `wrapper` when given (a
 * command that takes the Node command line, such as a keyring starter);
 * sets process.exitCode to the benchmark's status.
 */
export async function bundleAndRun(dir, { wrapper } = {}) {
  const tmp = mkdtempSync(join(tmpdir(), "plovrin-bench-"));
  const out = join(tmp, "bench.mjs");
  try {
    await build({
      entryPoints: [join(dir, "bench.ts")],
      bundle: true,
      platform: "node",
      format: "esm",
      banner: {
        js: 'import { createRequire } from "node:module"; const require = createRequire(import.meta.url);',
      },
      target: "node20",
      outfile: out,
      nodePaths: [join(root, "ui/node_modules")],
      plugins: [rawImports],
      logLevel: "warning",
    });
    const node = [process.execPath, out];
    const [command, ...args] = wrapper ? [wrapper, ...node] : node;
    const r = spawnSync(command, args, {
      stdio: "inherit",
      env: {
        ...process.env,
        PLOVRIN_BRIDGE: process.env.PLOVRIN_BRIDGE ?? join(root, "build/src/lib/plovrin-bridge"),
        PLOVRIN_APP: process.env.PLOVRIN_APP ?? join(root, "build/src/lib/plovrin"),
      },
    });
    process.exitCode = r.status ?? 1;
  } finally {
    rmSync(tmp, { recursive: true, force: true });
  }
}
