// Bundles the benchmark with the interface's esbuild and runs it in plain Node
// (with --expose-gc for the heap figure). Usage: node bench/terminal/run.mjs
import { build } from "../../ui/node_modules/esbuild/lib/main.js";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const dir = mkdtempSync(join(tmpdir(), "terminal-bench-"));
const out = join(dir, "bench.cjs");
try {
  await build({
    entryPoints: [join(here, "bench.ts")],
    bundle: true,
    platform: "node",
    format: "cjs",
    target: "node20",
    outfile: out,
    nodePaths: [join(here, "../../ui/node_modules")],
    logLevel: "warning",
  });
  const r = spawnSync(process.execPath, ["--expose-gc", out], { stdio: "inherit" });
  process.exitCode = r.status ?? 1;
} finally {
  rmSync(dir, { recursive: true, force: true });
}
