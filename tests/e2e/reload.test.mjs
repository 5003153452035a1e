// A reload of the page in the real window, against a real sshd and real
// tmux: nothing the old page opened stays attached. Its local tmux client,
// its plain local shell, its SSH connection (and the shell and tmux client
// on the server) all end; tmux's own client lists and the process table say
// so.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { waitFor, descendants } from "./harness.mjs";
import { startWithAskServer, typePassword } from "./helpers/askServer.mjs";
import { privateTmux } from "../support/tmux.mjs";
import { clickElement } from "./helpers/pointer.mjs";
import { clientsShowing } from "../support/tmux_clients.mjs";

const { dir: tmuxDir, tmux: localTmux, stop: stopTmux } = privateTmux("plovrin-e2e-reload-");
const remoteSession = "server-e2e:plvr-server-e2e:";

let app;
let sshd;
let user;
before(async () => {
  ({ app, sshd, user } = await startWithAskServer({
    env: { TMUX_TMPDIR: tmuxDir, SHELL: "/bin/bash" },
    server: { id: "server-e2e", name: "e2e" },
    prepare: () => localTmux("new-session", "-d", "-s", "loc", "-x", "100", "-y", "30", "sh"),
  }));
});
after(async () => {
  await app?.stop();
  await sshd?.stop();
  stopTmux();
});

/** sshd's own processes for the connections it serves (children of the listener). */
function sshdConnections() {
  const config = join(sshd.dir, "sshd_config");
  const pids = readdirSync("/proc")
    .filter((p) => /^\d+$/.test(p))
    .map(Number);
  const listener = pids.find((pid) => {
    try {
      // sshd writes its own title over its arguments: "sshd: ... -f CONFIG [listener]".
      return readFileSync(`/proc/${pid}/cmdline`, "utf8").includes(`${config} [listener]`);
    } catch {
      return false;
    }
  });
  return listener
    ? [...descendants(listener, "sshd"), ...descendants(listener, "sshd-session")]
    : [];
}
test("a reload ends the old page's local tmux client, local shell and SSH connection", async () => {
  await typePassword(app, user.password);
  await waitFor("the server's window as a tab", () =>
    app.session.run(
      (prefix) => !!document.querySelector(`[data-tab-id^="${prefix}"]`),
      remoteSession,
    ),
  );
  // A plain local shell, then the local tmux session, then the server's window.
  await clickElement(app, 'button[aria-label="New local shell"]');
  const { app: appPid } = app.processes();
  const [shell] = await waitFor(
    "the local shell",
    () => descendants(appPid, "bash").length === 1 && descendants(appPid, "bash"),
  );
  await clickElement(app, '[data-testid="sidebar"] *', "loc");
  await waitFor("the local tmux client", () => clientsShowing(localTmux, "loc") !== "");
  await clickElement(app, `[data-testid="sidebar"] [data-tab-id^="${remoteSession}"]`);
  await waitFor(
    "the server's tmux client",
    () => clientsShowing(sshd.tmux, "plvr-server-e2e") !== "",
  );
  const connections = sshdConnections();
  assert.ok(connections.length > 0, "sshd serves the connection");

  await app.session.refresh();
  await waitFor(
    "no tmux client of the old page on the server",
    () => clientsShowing(sshd.tmux, "plvr-server-e2e") === "",
  );
  await waitFor(
    "the old connection ended on the server",
    () => !sshdConnections().some((pid) => connections.includes(pid)),
  );
  await waitFor(
    "no local tmux client of the old page",
    () => clientsShowing(localTmux, "loc") === "",
  );
  await waitFor("the old local shell ended", () => !descendants(appPid, "bash").includes(shell));
  // The sessions themselves live on: only the old page's clients are gone.
  assert.equal(localTmux("has-session", "-t", "=loc"), "");
  assert.equal(sshd.tmux("has-session", "-t", "=plvr-server-e2e"), "");
});
