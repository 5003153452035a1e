// Key press to pixels on screen: the real application against xterm and st
// running the same shell in the same Xvfb. Keys go in through XTest; the
// prober (probe.c) polls the window's cursor row with XGetImage for the first
// changed pixels. See README.md.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { startApp, waitFor } from "../../tests/e2e/harness.mjs";

const KEYS = Number(process.env.BENCH_KEYS ?? 100);
const work = mkdtempSync(join(tmpdir(), "plovrin-latency-"));
const probe = join(work, "probe");
execFileSync("cc", ["-O2", "-o", probe, join(import.meta.dirname, "probe.c"), "-lX11", "-lXtst"]);

const tmuxEnv = { ...process.env, TMUX_TMPDIR: work };
delete tmuxEnv.TMUX;
const tmux = (...args) => execFileSync("tmux", args, { env: tmuxEnv, encoding: "utf8" });
tmux("new-session", "-d", "-s", "lat", "-x", "100", "-y", "30", "/bin/bash");

const app = await startApp({ env: { SHELL: "/bin/bash", TMUX_TMPDIR: work } });
const x = (...args) => app.x(...args);
const results = [];

function stats(samples) {
  const ok = samples.filter((v) => v >= 0).sort((a, b) => a - b);
  const at = (q) => ok[Math.min(ok.length - 1, Math.floor(q * ok.length))];
  return { median: at(0.5), p90: at(0.9), lost: samples.length - ok.length };
}

async function measure(name, win, band) {
  x("xdotool", "windowactivate", "--sync", win);
  await sleep(300);
  x("xdotool", "type", "--delay", "5", "clear");
  x("xdotool", "key", "Return");
  await sleep(500);
  const out = execFileSync(probe, [win, ...[band.x, band.y, band.w, band.h].map(String), String(KEYS)], {
    env: app.env,
    encoding: "utf8",
  });
  const s = stats(out.trim().split("\n").map(Number));
  results.push({ name, ...s });
  console.log(`${name.padEnd(26)} median ${s.median.toFixed(2).padStart(6)} ms  p90 ${s.p90.toFixed(2).padStart(6)} ms  (${KEYS} keys${s.lost ? `, ${s.lost} not seen` : ""})`);
  return s;
}

/** The first row of the terminal, in window coordinates. */
const firstRow = () =>
  app.session.run(() => {
    const r = document.querySelector(".cursor-text").children[0].getBoundingClientRect();
    return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(Math.min(r.width, 600)), h: Math.round(r.height) };
  });

function peer(cmd, title, args) {
  const child = execFileSync("sh", ["-c", `${cmd} ${args} >/dev/null 2>&1 & echo $!`], { env: app.env, encoding: "utf8" });
  return Number(child.trim());
}

try {
  await app.session.waitFor("the way on without hooks", () => {
    const button = [...document.querySelectorAll("button")].find((b) => /without hooks/i.test(b.textContent));
    button?.click();
    return !!button || !!document.querySelector('[data-testid="sidebar"]');
  });
  const win = await waitFor("the window", () => x("xdotool", "search", "--onlyvisible", "--name", "^Orvella$").trim().split("\n")[0]);
  x("xdotool", "windowmove", "--sync", win, "0", "0");
  await app.session.waitFor("a local shell", () => {
    const button = document.querySelector('button[aria-label="New local shell"]');
    button?.click();
    return !!button;
  });
  await app.session.waitFor("the prompt", () =>
    [...document.querySelector(".cursor-text").children].some((r) => /[$#]\s*$/.test(r.textContent.replace(/\u00a0/g, " "))),
  );
  const local = await measure("Orvella, local shell", win, await firstRow());

  await app.session.waitFor("the tmux session", () => {
    const item = [...document.querySelectorAll('[data-testid="sidebar"] *')].find((e) => e.children.length === 0 && e.textContent.trim() === "lat");
    item?.click();
    return !!item;
  });
  await sleep(1500);
  await measure("Orvella, local tmux", win, await firstRow());

  const pids = [];
  pids.push(peer("xterm", "lat-xterm", "-T lat-xterm -geometry 100x30+0+0 -e /bin/bash"));
  const xt = await waitFor("xterm", () => x("xdotool", "search", "--onlyvisible", "--name", "^lat-xterm$").trim().split("\n")[0]);
  const xterm = await measure("xterm, local shell", xt, { x: 0, y: 0, w: 600, h: 24 });
  pids.push(peer("stterm", "lat-st", "-t lat-st -g 100x30+0+0 -e /bin/bash"));
  const stw = await waitFor("st", () => x("xdotool", "search", "--onlyvisible", "--name", "^lat-st$").trim().split("\n")[0]);
  const st = await measure("st, local shell", stw, { x: 0, y: 0, w: 600, h: 24 });
  for (const pid of pids) process.kill(pid);

  console.log("remote tmux over loopback SSH: not measured (see README.md)");
  console.log(
    `local shell median, Orvella / st: ${(local.median / st.median).toFixed(2)} (target at most 1.00) ${local.median <= st.median ? "ok" : "ABOVE"}`,
  );
  console.log(`local shell median, Orvella / xterm: ${(local.median / xterm.median).toFixed(2)}`);
  for (const r of results.filter((r) => r.name.startsWith("Orvella"))) {
    const ratio = r.p90 / r.median;
    console.log(`${r.name}: p90 / median ${ratio.toFixed(2)} (target at most 1.20) ${ratio <= 1.2 ? "ok" : "ABOVE"}`);
  }
} finally {
  await app.stop();
  try {
    tmux("kill-server");
  } catch {
    // already gone
  }
  rmSync(work, { recursive: true, force: true });
}
