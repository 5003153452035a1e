// Flood benchmark, in the real application: `yes` runs for 30 s in a remote
// shell (a test sshd on loopback) and in a local session, with the page drawing
// the local one in the workspace (a tmux tab, as a person opens it) and taking
// the rest through its listeners. Prints the peak resident memory of plovrin
// and of its web process beside the same run's idle figures (targets: plovrin
// at most +64 MiB, the web process at most +128 MiB over idle).
// Usage: node bench/flood/run.mjs [seconds=30] [what=both]
// what: both (all three), remote, local (the local session and the tab), raw
// (the local session alone) or tab (the drawn tmux tab alone).
import { setTimeout as sleep } from "node:timers/promises";
import { startApp, residentBytes } from "../../tests/e2e/harness.mjs";
import { loadSshd } from "../../tests/e2e/helpers/sshd.mjs";
import { privateTmux } from "../../tests/support/tmux.mjs";

const seconds = Number(process.argv[2] ?? 30);
const which = process.argv[3] ?? "both";
const MiB = 1024 * 1024;

// The remote layer's test sshd: a user of its own with an empty home, so no
// login script of the machine's own accounts runs before the flood.
const { startSshd } = await loadSshd();

const { dir, tmux, stop: stopTmux } = privateTmux("plovrin-flood-");
const ssh = await startSshd();
tmux(
  "new-session",
  "-d",
  "-s",
  "flood",
  "-x",
  "120",
  "-y",
  "40",
  "sh -c 'read go; timeout " + seconds + " yes; exec sh'",
);
const app = await startApp({ env: { TMUX_TMPDIR: dir } });
try {
  const { app: appPid, web } = app.processes();
  // The workspace, without hooks; the local tmux session opened as a tab.
  await app.session.waitFor("the workspace", () => {
    const button = [...document.querySelectorAll("button")].find((b) =>
      /without hooks/i.test(b.textContent),
    );
    button?.click();
    return !!document.querySelector('[data-testid="sidebar"]');
  });
  await app.session.waitFor("the tab", () => {
    const item = [...document.querySelectorAll('[data-testid="sidebar"] *')].find(
      (e) => e.textContent === "flood",
    );
    item?.click();
    return !!document.querySelector(".cursor-text");
  });
  await sleep(2000);
  const idle = { app: residentBytes(appPid), web: residentBytes(web) };

  await app.session.run(
    async (port, username, key, seconds, which) => {
      const host = window.__PLOVRIN__;
      const taken = (window.__taken = { remote: 0, local: 0 });
      host.listen("ssh-shell-output", (p) => (taken.remote += p.data.length));
      host.listen("local-pty-output", (p) => (taken.local += p.data.length));
      if (which === "both" || which === "remote") {
        const session = await host.invoke("ssh_connect", {
          host: "127.0.0.1",
          port,
          username,
          auth: { PrivateKey: { key, passphrase: null } },
        });
        const shell = await host.invoke("ssh_open_shell", {
          sessionId: session,
          cols: 120,
          rows: 40,
        });
        await host.invoke("ssh_shell_write", {
          shellId: shell,
          data: `timeout ${seconds} yes; exit\n`,
        });
      }
      if (["both", "local", "raw"].includes(which))
        await host.invoke("local_spawn", { command: ["timeout", String(seconds), "yes"] });
    },
    ssh.port,
    ssh.username,
    ssh.privateKey,
    seconds,
    which,
  );
  if (["both", "local", "tab"].includes(which)) tmux("send-keys", "-t", "flood", "Enter");
  const peak = { ...idle };
  const end = Date.now() + seconds * 1000 + 2000;
  while (Date.now() < end) {
    peak.app = Math.max(peak.app, residentBytes(appPid));
    peak.web = Math.max(peak.web, residentBytes(web));
    await sleep(200);
  }
  const taken = await app.session.run(() => window.__taken);
  const mib = (n) => (n / MiB).toFixed(1);
  const line = (name, key, target) => {
    const grew = (peak[key] - idle[key]) / MiB;
    console.log(
      `${name}: idle ${mib(idle[key])} MiB, peak ${mib(peak[key])} MiB, +${grew.toFixed(1)} MiB ` +
        `(target <= +${target} MiB) ${grew <= target ? "ok" : "MISSED"}`,
    );
  };
  console.log(
    `taken by the page: remote ${mib(taken.remote)} MiB, local ${mib(taken.local)} MiB in ${seconds} s`,
  );
  line("plovrin", "app", 64);
  line("web process", "web", 128);
} finally {
  await app.stop();
  await ssh.stop();
  stopTmux();
}
