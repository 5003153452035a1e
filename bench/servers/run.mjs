// Bundles the benchmark with the interface's esbuild and runs it in plain Node.
// Usage: node bench/servers/run.mjs (as root: it starts test sshd servers)
import { build } from "../../ui/node_modules/esbuild/lib/main.js";
import { rawImports } from "../../tests/e2e/helpers/sshd.mjs";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const dir = mkdtempSync(join(tmpdir(), "servers-bench-"));
const out = join(dir, "bench.mjs");
try {
  await build({
    entryPoints: [join(here, "bench.ts")],
    bundle: true,
    platform: "node",
    format: "esm",
    banner: {
      js: 'import { createRequire } from "node:module"; const require = createRequire(import.meta.url);',
    },
    target: "node20",
    outfile: out,
    nodePaths: [join(here, "../../ui/node_modules")],
    plugins: [rawImports],
    logLevel: "warning",
  });
  const bridge = join(here, "../../build/src/lib/plovrin-bridge");
  const r = spawnSync(process.execPath, [out], {
    stdio: "inherit",
    env: { ...process.env, PLOVRIN_BRIDGE: process.env.PLOVRIN_BRIDGE ?? bridge },
  });
  process.exitCode = r.status ?? 1;
} finally {
  rmSync(dir, { recursive: true, force: true });
}
