// Key press to pixels on screen: the real application against xterm and st
// running the same shell in the same Xvfb. Keys go in through XTest; the
// prober (probe.c) polls the window's cursor row with XGetImage for the first
// changed pixels. See README.md.
import { execFile, execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { availableParallelism, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import { startApp, waitFor } from "../../tests/e2e/harness.mjs";
import { withKeyServer, withoutHooks } from "../../tests/e2e/helpers/page.mjs";
import { loadSshd } from "../../tests/e2e/helpers/sshd.mjs";
import { privateTmux } from "../../tests/support/tmux.mjs";

const KEYS = Number(process.env.BENCH_KEYS ?? 100);
// `--loaded[=N]`: N processes that spin for the whole run (half the
// processors unless given), the load under which the remote path used to fall
// behind the local one.
const loadArg = process.argv.slice(2).find((a) => a.startsWith("--loaded"));
const LOAD = loadArg
  ? Number(loadArg.split("=")[1] ?? Math.max(1, Math.floor(availableParallelism() / 2)))
  : 0;
const spinners = [];
for (let i = 0; i < LOAD; i++)
  spinners.push(spawn("sh", ["-c", "while :; do :; done"], { stdio: "ignore" }));
// They never outlive the run, however it ends.
process.on("exit", () => spinners.forEach((spinner) => spinner.kill()));
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => process.exit(130));
const loadLine = () =>
  `load average ${loadavg()
    .map((l) => l.toFixed(2))
    .join(", ")} on ${availableParallelism()} processors`;
console.log(`${LOAD ? `loaded: ${LOAD} spinning processes; ` : ""}${loadLine()}`);
const work = mkdtempSync(join(tmpdir(), "plovrin-latency-"));
const probe = join(work, "probe");
execFileSync("cc", ["-O2", "-o", probe, join(import.meta.dirname, "probe.c"), "-lX11", "-lXtst"]);

// The test sshd of the remote layer's tests.
const { startSshd } = await loadSshd();
const sshd = await startSshd();
sshd.tmux(
  "new-session",
  "-d",
  "-s",
  "rlat",
  "-x",
  "100",
  "-y",
  "30",
  "-e",
  `HOME=${sshd.remoteHome}`,
  "/bin/bash",
);

// An empty home for the local tmux session's shell too (a user's rc files may take seconds).
const tmuxHome = join(work, "home");
mkdirSync(tmuxHome);
const {
  dir: tmuxDir,
  tmux,
  stop: stopTmux,
} = privateTmux("plovrin-latency-tmux-", {
  env: { HOME: tmuxHome },
});
tmux("new-session", "-d", "-s", "lat", "-x", "100", "-y", "30", "/bin/bash");

const app = await startApp({ env: { SHELL: "/bin/bash", TMUX_TMPDIR: tmuxDir } });
const x = (...args) => app.x(...args);
const results = [];

function stats(samples) {
  const ok = samples.filter((v) => v >= 0).sort((a, b) => a - b);
  const at = (q) => ok[Math.min(ok.length - 1, Math.floor(q * ok.length))];
  return { median: at(0.5), p90: at(0.9), lost: samples.length - ok.length };
}

/** Clears the screen; `cleared` (when given) waits for the prompt on the first row. */
async function clearScreen(win, cleared) {
  x("xdotool", "windowactivate", "--sync", win);
  await sleep(300);
  for (let attempt = 0; ; attempt++) {
    // A tab opened from the sidebar leaves the focus there.
    if (cleared)
      await app.session.run(() =>
        document.querySelector('textarea[aria-label="Terminal input"]')?.focus(),
      );
    x("xdotool", "type", "--delay", "5", "clear");
    x("xdotool", "key", "Return");
    await sleep(500);
    try {
      if (cleared) await cleared();
      return;
    } catch (error) {
      if (attempt === 2) {
        writeFileSync(join(tmpdir(), "latency-not-cleared.png"), await app.session.screenshot());
        throw error;
      }
    }
  }
}

// The prober runs while this process goes on reading the application's output
// (its standard error comes here through the web driver): left unread, it
// fills, and the application's next log line holds up the key being sent.
async function measure(name, win, band) {
  const { stdout: out } = await promisify(execFile)(
    probe,
    [win, ...[band.x, band.y, band.w, band.h].map(String), String(KEYS)],
    {
      env: app.env,
      encoding: "utf8",
    },
  );
  const s = stats(out.trim().split("\n").map(Number));
  results.push({ name, ...s });
  console.log(
    `${name.padEnd(28)} median ${s.median.toFixed(2).padStart(6)} ms  p90 ${s.p90.toFixed(2).padStart(6)} ms  (${KEYS} keys${s.lost ? `, ${s.lost} not seen` : ""})`,
  );
  return s;
}

/** The prompt alone on the first row of the shown terminal, the cursor after it. */
const promptOnTop = () =>
  app.session.waitFor(
    "the prompt on the first row",
    () => {
      const row = document.querySelector(".cursor-text")?.children[0];
      const cursor = document.querySelector('[data-testid="terminal-cursor"]');
      return (
        !!row &&
        /[$#]\s*$/.test(row.textContent.replace(/\u00a0/g, " ")) &&
        cursor?.style.top === "0px"
      );
    },
    5000,
  );

/** The first row of the terminal, in window coordinates. */
const firstRow = () =>
  app.session.run(() => {
    const r = document.querySelector(".cursor-text").children[0].getBoundingClientRect();
    return {
      x: Math.round(r.left),
      y: Math.round(r.top),
      w: Math.round(Math.min(r.width, 600)),
      h: Math.round(r.height),
    };
  });

function peer(cmd, title, args) {
  const child = execFileSync("sh", ["-c", `${cmd} ${args} >/dev/null 2>&1 & echo $!`], {
    env: app.env,
    encoding: "utf8",
  });
  return Number(child.trim());
}

try {
  await withoutHooks(app);
  // The server, its key in the keychain (the harness's keyring of its own).
  const remoteTab = `server-1:rlat:${sshd.tmux("display-message", "-p", "-t", "=rlat:0", "#{window_id}").trim()}`;
  await withKeyServer(app, sshd, remoteTab);
  const win = await waitFor(
    "the window",
    () => x("xdotool", "search", "--onlyvisible", "--name", "^Orvella$").trim().split("\n")[0],
  );
  x("xdotool", "windowmove", "--sync", win, "0", "0");
  await app.session.waitFor("a local shell", () => {
    const button = document.querySelector('button[aria-label="New local shell"]');
    button?.click();
    return !!button;
  });
  await app.session.waitFor("the prompt", () =>
    [...document.querySelector(".cursor-text").children].some((r) =>
      /[$#]\s*$/.test(r.textContent.replace(/\u00a0/g, " ")),
    ),
  );
  await clearScreen(win, promptOnTop);
  const local = await measure("Orvella, local shell", win, await firstRow());

  await app.session.waitFor("the tmux session", () => {
    const item = [...document.querySelectorAll('[data-testid="sidebar"] *')].find(
      (e) => e.children.length === 0 && e.textContent.trim() === "lat",
    );
    item?.click();
    return !!item;
  });
  await clearScreen(win, promptOnTop);
  const localTmux = await measure("Orvella, local tmux", win, await firstRow());

  await app.session.run((id) => document.querySelector(`[data-tab-id="${id}"]`).click(), remoteTab);
  await clearScreen(win, promptOnTop);
  const remote = await measure("Orvella, remote tmux (SSH)", win, await firstRow());

  const pids = [];
  pids.push(peer("xterm", "lat-xterm", "-T lat-xterm -geometry 100x30+0+0 -e /bin/bash"));
  const xt = await waitFor(
    "xterm",
    () => x("xdotool", "search", "--onlyvisible", "--name", "^lat-xterm$").trim().split("\n")[0],
  );
  await clearScreen(xt);
  const xterm = await measure("xterm, local shell", xt, { x: 0, y: 0, w: 600, h: 24 });
  pids.push(peer("stterm", "lat-st", "-t lat-st -g 100x30+0+0 -e /bin/bash"));
  const stw = await waitFor(
    "st",
    () => x("xdotool", "search", "--onlyvisible", "--name", "^lat-st$").trim().split("\n")[0],
  );
  await clearScreen(stw);
  const st = await measure("st, local shell", stw, { x: 0, y: 0, w: 600, h: 24 });
  for (const pid of pids) process.kill(pid);

  for (const [name, near] of [
    ["local tmux", localTmux],
    ["local shell", local],
  ]) {
    const over = remote.median - near.median;
    console.log(
      `remote tmux median - ${name} median: ${over.toFixed(2)} ms (target at most 2.00) ${over <= 2 ? "ok" : "ABOVE"}`,
    );
  }
  console.log(
    `local shell median, Orvella / st: ${(local.median / st.median).toFixed(2)} (target at most 1.00) ${local.median <= st.median ? "ok" : "ABOVE"}`,
  );
  console.log(`local shell median, Orvella / xterm: ${(local.median / xterm.median).toFixed(2)}`);
  for (const r of results.filter((r) => r.name.startsWith("Orvella"))) {
    const ratio = r.p90 / r.median;
    console.log(
      `${r.name}: p90 / median ${ratio.toFixed(2)} (target at most 1.20) ${ratio <= 1.2 ? "ok" : "ABOVE"}`,
    );
  }
  console.log(loadLine());
} finally {
  for (const spinner of spinners) spinner.kill();
  await app.stop();
  await sshd.stop();
  stopTmux();
  rmSync(work, { recursive: true, force: true });
}
