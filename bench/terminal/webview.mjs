// Drawing in the real web view: starts the application as the end-to-end
// harness does (Xvfb, WebKitWebDriver), injects webview-page.tsx and prints
// our TerminalView against xterm.js's DOM renderer in the same page and run.
// Usage: node bench/terminal/webview.mjs   (needs the application built)
import { build } from "../../ui/node_modules/esbuild/lib/main.js";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { startApp } from "../../tests/e2e/harness.mjs";

/** Drawing, and one full redraw: at least this many times xterm.js's DOM renderer. */
const TARGET = 2.5;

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

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
// Past this a round has failed (a loaded machine takes minutes for 10 MiB).
const ROUND_LIMIT_MS = Number(process.env.BENCH_ROUND_LIMIT_S ?? 900) * 1000;

/**
 * Runs `fn` in the page without holding a WebDriver request open for it: the
 * page keeps the result, and short requests look for it. (A request open for
 * minutes dies on the HTTP client's own header time-out.)
 */
async function runLong(session, fn, args, limitMs) {
  await session.request("POST", "/execute/sync", {
    script: `window.__benchJob = { done: false };
      Promise.resolve((${fn}).apply(null, arguments)).then(
        (value) => (window.__benchJob = { done: true, ok: true, value }),
        (error) => (window.__benchJob = { done: true, ok: false, error: String(error) }));`,
    args,
  });
  const deadline = Date.now() + limitMs;
  for (;;) {
    const job = await session.request("POST", "/execute/sync", {
      script: "return window.__benchJob;",
      args: [],
    });
    if (job.done) {
      if (!job.ok) throw new Error(job.error);
      return job.value;
    }
    if (Date.now() > deadline) throw new Error(`no result within ${limitMs / 1000} s`);
    await sleep(1000);
  }
}

const app = await startApp();
try {
  const { session } = app;
  // Every request is short (see runLong): a page that hangs fails it in a minute.
  await session.request("POST", "/timeouts", { script: 60 * 1000 });
  await session.request("POST", "/execute/sync", { script: source, args: [] });
  console.log(
    `TerminalView vs xterm.js DOM renderer in the application's web view (${await session.run(() => navigator.userAgent.match(/AppleWebKit\/[\d.]+/)[0])})`,
  );
  for (const kind of (process.env.BENCH_KINDS ?? "plain,sgr").split(",")) {
    const rounds = [];
    for (let i = 0; i < ROUNDS; i++) {
      rounds.push(
        await runLong(
          session,
          (k, m, n) => window.__terminalBench.throughputRound(k, 200, 50, m, n),
          [kind, MIB, i],
          ROUND_LIMIT_MS,
        ),
      );
    }
    const r = {
      ...rounds.at(-1), // the grids
      ours: median(rounds.map((x) => x.ours)),
      xterm: median(rounds.map((x) => x.xterm)),
      same: rounds.every((x) => x.same),
    };
    const ratio = r.xterm / r.ours;
    console.log(
      `draw ${MIB} MiB ${kind.padEnd(5)} in 8 KiB writes at 200x50, median of ${ROUNDS}: ours ${r.ours.toFixed(0)} ms, xterm ${r.xterm.toFixed(0)} ms, ratio ${ratio.toFixed(2)}x (target ${TARGET}x) ${ratio >= TARGET ? "ok" : "BELOW"}${r.same ? ", same screen" : ", screen differs"} (grids ${r.oursSize.cols}x${r.oursSize.rows} / ${r.xtermSize.cols}x${r.xtermSize.rows})`,
    );
  }
  const d = await runLong(
    session,
    () => window.__terminalBench.redraw(200, 50, 30),
    [],
    ROUND_LIMIT_MS,
  );
  const ratio = d.xterm / d.ours;
  console.log(
    `one full 200x50 redraw (parse, draw, layout; median of 30): ours ${d.ours.toFixed(2)} ms, xterm ${d.xterm.toFixed(2)} ms, ratio ${ratio.toFixed(2)}x (target ${TARGET}x) ${ratio >= TARGET ? "ok" : "BELOW"}`,
  );
} finally {
  await app.stop();
}
