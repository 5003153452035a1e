// `cat` of 10 MB in a local shell of the real application against st and
// xterm on the same display (Xvfb), each timed by the shell inside the
// terminal: from just before `cat` starts to just after it ends, that is until
// the terminal has taken all but what its own buffers hold. For ours also the
// time until the line after it is drawn. Median of BENCH_RUNS (3) each.
// Usage: node bench/terminal/cat.mjs   (needs the application built)
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { startApp, waitFor } from "../../tests/e2e/harness.mjs";
import { withoutHooks } from "../../tests/e2e/helpers/page.mjs";
import { privateTmux } from "../../tests/support/tmux.mjs";

const MB = Number(process.env.BENCH_MB ?? 10);
const ROUNDS = Number(process.env.BENCH_RUNS ?? 3);
const COLS = 120;
const ROWS = 45;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const work = mkdtempSync(join(tmpdir(), "plovrin-cat-"));
const file = join(work, "text");
{
  const line = (n) =>
    `${String(n).padStart(8, "0")} ${"the quick brown fox jumps over the lazy dog 0123456789 ".repeat(2).slice(0, 69)}\n`;
  const lines = [];
  let size = 0;
  for (let n = 0; size < MB * 1e6; n++) {
    const l = line(n);
    lines.push(l);
    size += l.length;
  }
  writeFileSync(file, lines.join(""));
}
// Prints CAT-MS=<ms> when done; the numbers are taken by the shell itself.
const timed = (out) =>
  `s=$(date +%s%N); cat ${file}; e=$(date +%s%N); ${out ? `echo $(( (e-s)/1000000 )) > ${out}` : "echo CAT-MS=$(( (e-s)/1000000 ))"}`;

// A local tmux session puts the local group, with its new-shell button, in the sidebar.
const tmux = privateTmux("plovrin-cat-tmux-");
tmux.tmux("new-session", "-d", "-s", "side", "sh");
const app = await startApp({ env: { SHELL: "/bin/bash", TMUX_TMPDIR: tmux.dir } });
const results = { ours: [], oursDrawn: [], st: [], xterm: [] };
try {
  await withoutHooks(app);
  await app.session.waitFor("a local shell", () => {
    const button = document.querySelector('button[aria-label="New local shell"]');
    button?.click();
    return !!button;
  });
  const win = await waitFor(
    "the window",
    () => app.x("xdotool", "search", "--onlyvisible", "--name", "Orvella").trim().split("\n")[0],
  );
  app.x("xdotool", "windowactivate", "--sync", win);
  const rows = () =>
    app.session.run(() =>
      [...document.querySelector(".cursor-text").children].map((r) =>
        r.textContent.replace(/\u00a0/g, " "),
      ),
    );
  await waitFor("the prompt", async () => (await rows()).some((r) => /[$#] *$/.test(r)));

  const peer = (name, args) => {
    const out = join(work, `${name}.ms`);
    rmSync(out, { force: true });
    const child = spawn(name, [...args, "-e", "sh", "-c", `${timed(out)}; sleep 0.2`], {
      env: app.env,
      stdio: "ignore",
    });
    return waitFor(
      `${name} done`,
      () =>
        existsSync(out) &&
        readFileSync(out, "utf8").trim() !== "" &&
        Number(readFileSync(out, "utf8")),
      120000,
    ).finally(() => child.kill());
  };
  for (let i = 0; i < ROUNDS; i++) {
    app.x("xdotool", "windowactivate", "--sync", win);
    // The last round's line off the screen first.
    app.x("xdotool", "type", "--delay", "5", "clear");
    app.x("xdotool", "key", "Return");
    await waitFor("a clear screen", async () => !(await rows()).some((r) => /CAT-MS=\d/.test(r)));
    app.x("xdotool", "type", "--delay", "5", timed(null));
    // The page's own clock when the line after cat is drawn.
    await app.session.run(() => {
      window.__catDrawn = null;
      const layer = document.querySelector(".cursor-text");
      const seen = new MutationObserver(() => {
        if (/CAT-MS=\d/.test(layer.textContent)) {
          window.__catDrawn = Date.now();
          seen.disconnect();
        }
      });
      seen.observe(layer, { childList: true, subtree: true, characterData: true });
    });
    app.x("xdotool", "key", "Return");
    const start = Number(execFileSync("date", ["+%s%3N"], { encoding: "utf8" }));
    const ms = await waitFor(
      "cat in our shell",
      async () => {
        const m = (await rows()).join("\n").match(/CAT-MS=(\d+)/);
        return m && Number(m[1]);
      },
      120000,
    );
    const drawn = await app.session.run(() => window.__catDrawn);
    results.ours.push(ms);
    results.oursDrawn.push(drawn - start);
    results.st.push(await peer("st", ["-g", `${COLS}x${ROWS}`]));
    results.xterm.push(await peer("xterm", ["-geometry", `${COLS}x${ROWS}`]));
    await sleep(500);
  }
} finally {
  await app.stop();
  tmux.stop();
  rmSync(work, { recursive: true, force: true });
}
const m = Object.fromEntries(Object.entries(results).map(([k, v]) => [k, median(v)]));
console.log(
  `cat of ${MB} MB in a local shell, timed by the shell, median of ${ROUNDS} (same display):`,
);
console.log(`  ours ${m.ours} ms (line after it drawn: ${m.oursDrawn} ms after Enter)`);
for (const peer of ["st", "xterm"])
  console.log(
    `  ${peer.padEnd(5)} ${m[peer]} ms, ours / ${peer} ${(m.ours / m[peer]).toFixed(2)}x (${m.ours <= m[peer] ? "ahead" : "behind"})`,
  );
