// Drawing in the real web view: starts the application as the end-to-end
// harness does (Xvfb, WebKitWebDriver), injects webview-page.tsx and prints
// our TerminalView against xterm.js's DOM renderer in the same page and run.
// Usage: node bench/terminal/webview.mjs   (needs the application built)
import { build } from "../../ui/node_modules/esbuild/lib/main.js";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startApp } from "../../tests/e2e/harness.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const MIB = Number(process.env.BENCH_MIB ?? 10);
const ROUNDS = Number(process.env.BENCH_RUNS ?? 3);

const bundle = await build({
  entryPoints: [join(here, "webview-page.tsx")],
  bundle: true,
  write: false,
  format: "iife",
  target: "safari15",
  jsx: "automatic",
  loader: { ".css": "text" },
  define: { "process.env.NODE_ENV": '"production"' },
  minify: true,
  nodePaths: [join(here, "../../ui/node_modules")],
  logLevel: "warning",
});
const source = bundle.outputFiles[0].text;

const app = await startApp();
try {
  const { session } = app;
  await session.request("POST", "/timeouts", { script: 10 * 60 * 1000 });
  await session.request("POST", "/execute/sync", { script: source, args: [] });
  console.log(
    `TerminalView vs xterm.js DOM renderer in the application's web view (${await session.run(() => navigator.userAgent.match(/AppleWebKit\/[\d.]+/)[0])})`,
  );
  for (const kind of ["plain", "sgr"]) {
    const r = await session.run(
      (k, m, n) => window.__terminalBench.throughput(k, 200, 50, m, n),
      kind,
      MIB,
      ROUNDS,
    );
    const ratio = r.xterm / r.ours;
    console.log(
      `draw ${MIB} MiB ${kind.padEnd(5)} in 8 KiB writes at 200x50, median of ${ROUNDS}: ours ${r.ours.toFixed(0)} ms, xterm ${r.xterm.toFixed(0)} ms, ratio ${ratio.toFixed(2)}x (target 1.5x) ${ratio >= 1.5 ? "ok" : "BELOW"}${r.same ? ", same screen" : ", screen differs"} (grids ${r.oursSize.cols}x${r.oursSize.rows} / ${r.xtermSize.cols}x${r.xtermSize.rows})`,
    );
  }
  const d = await session.run(() => window.__terminalBench.redraw(200, 50, 30));
  const ratio = d.xterm / d.ours;
  console.log(
    `one full 200x50 redraw (parse, draw, layout; median of 30): ours ${d.ours.toFixed(2)} ms, xterm ${d.xterm.toFixed(2)} ms, ratio ${ratio.toFixed(2)}x (target 1.5x) ${ratio >= 1.5 ? "ok" : "BELOW"}`,
  );
} finally {
  await app.stop();
}
