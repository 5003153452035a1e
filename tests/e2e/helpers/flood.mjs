// Output through shown tabs of the real application, as a person makes it: a
// command typed into a plain local shell's tab and into a remote tmux
// window's tab (the fixture's sshd, key login through the keychain). The
// end-to-end memory check, the sanitizer's window run and bench/flood use it.
import { writeFileSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
import { startApp, waitFor, descendants, residentBytes } from "../harness.mjs";
import { privateTmux } from "../../support/tmux.mjs";
import { withoutHooks, screenRows, withKeyServer } from "./page.mjs";
import { clickElement, mainWindow } from "./pointer.mjs";
import { loadSshd } from "./sshd.mjs";

export const MiB = 1024 * 1024;

/**
 * Starts sshd (one tmux session "flood" on it), a private local tmux, and the
 * application (`binary`, `env`) with the server saved; opens a plain local
 * shell's tab. Returns { app, sshd, processes, show: { local, remote }, run, stop }:
 * `show[kind]()` shows that tab, `run(command, mark)` types a command line
 * into the shown tab and waits until the page drew `${mark}-DONE` after it.
 */
export async function startShownTabs({ binary, env = {}, timeoutMs = 120000 } = {}) {
  const { startSshd } = await loadSshd();
  const local = privateTmux("plovrin-flood-");
  const sshd = await startSshd();
  let app;
  const stop = async () => {
    await app?.stop();
    await sshd.stop();
    local.stop();
  };
  try {
    sshd.tmux("new-session", "-d", "-s", "flood", "-x", "120", "-y", "40", "sh");
    // The sidebar offers a new local shell beside the local tmux sessions.
    local.tmux("new-session", "-d", "-s", "loc", "-x", "100", "-y", "30", "sh");
    app = await startApp({ binary, env: { TMUX_TMPDIR: local.dir, SHELL: "/bin/sh", ...env } });
    await withoutHooks(app);
    const remoteTab = await withKeyServer(app, sshd, "server-1:");
    const processes = app.processes();
    await clickElement(app, 'button[aria-label="New local shell"]');
    await waitFor("the local shell", () => descendants(processes.app, "sh").length === 1);
    const show = {
      local: () => clickElement(app, '[data-tab-id^="local-shell:"]'),
      remote: async () => {
        await clickElement(app, `[data-tab-id="${remoteTab}"]`);
        await waitFor(
          "the remote tab attached",
          // Our client sits in a session of its own grouped with flood.
          () =>
            sshd
              .tmux("list-clients", "-F", "#{?client_control_mode,,#{session_group}}")
              .split("\n")
              .includes("flood"),
        );
      },
    };
    const run = async (command, mark) => {
      mainWindow(app);
      // The marker is split in the typed line, so only the output shows it whole.
      app.x("xdotool", "type", "--delay", "5", `${command}; echo; echo ${mark}"-"DONE`);
      app.x("xdotool", "key", "Return");
      const started = Date.now();
      await waitFor(
        `${mark}-DONE in the shown tab`,
        async () => (await screenRows(app)).includes(`${mark}-DONE`),
        timeoutMs,
      ).catch(async (error) => {
        if (process.env.PLOVRIN_FLOOD_SHOT)
          writeFileSync(process.env.PLOVRIN_FLOOD_SHOT, await app.session.screenshot());
        throw error;
      });
      return (Date.now() - started) / 1000;
    };
    return { app, sshd, processes, show, run, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

/** Resident memory of both processes, the smallest of a few samples over `ms`. */
async function settled({ app, web }, ms = 3000) {
  const out = { app: Infinity, web: Infinity };
  for (const end = Date.now() + ms; Date.now() < end;) {
    out.app = Math.min(out.app, residentBytes(app));
    out.web = Math.min(out.web, residentBytes(web));
    await sleep(250);
  }
  return out;
}

const flood = (bytes) =>
  `yes 0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz | head -c ${bytes}`;

/**
 * Floods the shown local tab, then the shown remote tab, with `bytes` each,
 * and returns { idle, local, remote, seconds }, each figure { app, web } in
 * bytes, read once the flood's end was drawn and memory settled. `warmup`
 * bytes go through each tab first, so that what a tab sets up once (its
 * emulator, the code that runs it) is in the idle figure.
 */
export async function floodShownTabs({ bytes = 200 * MiB, warmup = 4 * MiB, ...options } = {}) {
  const tabs = await startShownTabs(options);
  try {
    const { show, run, processes } = tabs;
    await run(flood(warmup), "LOCALWARM");
    await show.remote();
    await run(flood(warmup), "REMOTEWARM");
    const figures = { idle: await settled(processes), seconds: {} };
    for (const kind of ["local", "remote"]) {
      await show[kind]();
      figures.seconds[kind] = await run(flood(bytes), kind.toUpperCase());
      figures[kind] = await settled(processes);
    }
    return figures;
  } finally {
    await tabs.stop();
  }
}
