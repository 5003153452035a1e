// CPU time of the idle application: the application process and its web
// process over 30 s, with one idle local shell tab and with many idle tabs
// (local shells and local tmux sessions). See README.md.
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
import { appBinary, startApp, waitFor } from "../../tests/e2e/harness.mjs";
import { withoutHooks } from "../../tests/e2e/helpers/page.mjs";
import { privateTmux } from "../../tests/support/tmux.mjs";

const SECONDS = Number(process.env.BENCH_SECONDS ?? 30);
const MANY = 8;
const TICKS = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));
const { dir: tmuxDir, tmux, stop: stopTmux } = privateTmux("plovrin-idle-");
tmux("new-session", "-d", "-s", "idle-0", "/bin/bash");

const stat = (pid) => {
  const text = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = text.slice(text.lastIndexOf(")") + 2).split(" ");
  return { ppid: Number(fields[1]), cpu: Number(fields[11]) + Number(fields[12]) };
};
const comm = (pid) => readFileSync(`/proc/${pid}/comm`, "utf8").trim();
const pids = () =>
  readdirSync("/proc")
    .filter((p) => /^\d+$/.test(p))
    .map(Number);

/** The application started on this display, and its web process. */
function processes(display) {
  const app = pids().find((pid) => {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8");
      const env = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      return cmd.startsWith(appBinary) && env.includes(`DISPLAY=${display}`);
    } catch {
      return false;
    }
  });
  const web = pids().find((pid) => {
    try {
      return stat(pid).ppid === app && comm(pid).startsWith("WebKitWebProces");
    } catch {
      return false;
    }
  });
  return { app, web };
}

async function measure(name, procs) {
  await sleep(3000); // what opening the tabs set off settles first
  const before = { app: stat(procs.app).cpu, web: stat(procs.web).cpu };
  await sleep(SECONDS * 1000);
  const pct = (key) => ((stat(procs[key]).cpu - before[key]) / TICKS / SECONDS) * 100;
  const app = pct("app");
  const web = pct("web");
  const mark = (v) => (v < 1 ? "ok" : "ABOVE");
  console.log(
    `${name.padEnd(34)} application ${app.toFixed(2).padStart(5)} % of a core (${mark(app)})  web process ${web.toFixed(2).padStart(5)} % (${mark(web)})`,
  );
  return { app, web };
}

const app = await startApp({ env: { SHELL: "/bin/bash", TMUX_TMPDIR: tmuxDir } });
try {
  await withoutHooks(app);
  const procs = await waitFor("the processes", () => {
    const p = processes(app.display);
    return p.app && p.web ? p : null;
  });
  const newShell = () =>
    app.session.waitFor("a local shell", () => {
      const button = document.querySelector('button[aria-label="New local shell"]');
      button?.click();
      return !!button;
    });
  await newShell();
  console.log(`idle for ${SECONDS} s; target under 1 % of a core each with one tab`);
  const one = await measure("one idle local shell tab", procs);
  for (let i = 1; i < MANY; i++) tmux("new-session", "-d", "-s", `idle-${i}`, "/bin/bash");
  for (let i = 1; i < MANY; i++) await newShell();
  const many = await measure(`${MANY} local shells, ${MANY} tmux sessions`, procs);
  console.log(
    `many / one: application ${(many.app / Math.max(one.app, 0.01)).toFixed(1)}x, web process ${(many.web / Math.max(one.web, 0.01)).toFixed(1)}x`,
  );
} finally {
  await app.stop();
  stopTmux();
}
