// A remote server in the real window, against a real sshd and tmux, driven by
// the real keyboard and pointer: an Ask-each-time server is asked for its
// password by the page, keys typed fast all reach the server in order, and when
// the connection drops, what is typed next reaches no session.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { waitFor } from "./harness.mjs";
import { startWithAskServer, typePassword } from "./helpers/askServer.mjs";
import { privateTmux } from "../support/tmux.mjs";
import { clickElement, mainWindow } from "./helpers/pointer.mjs";

const { dir: tmuxDir, tmux: localTmux, stop: stopTmux } = privateTmux("plovrin-e2e-tmux-");
// The server's one window; its tab id ends in tmux's window id.
const remoteSession = "server-e2e:plvr-server-e2e:";
let remoteTab;

let app;
let sshd;
let user;
before(async () => {
  // Password login as an account of its own, whose tmux the fixture reaches.
  ({ app, sshd, user } = await startWithAskServer({
    env: { TMUX_TMPDIR: tmuxDir },
    server: { id: "server-e2e", name: "e2e" },
    // Found by a local pass: the tab the user had open before.
    prepare: () => localTmux("new-session", "-d", "-s", "loc", "-x", "100", "-y", "30", "sh"),
  }));
});
after(async () => {
  await app?.stop();
  await sshd?.stop();
  stopTmux();
});

const remotePane = () => sshd.tmux("capture-pane", "-p", "-t", "=plvr-server-e2e:");

test("an Ask-each-time server asks in a page dialog; the typed password connects it", async () => {
  await typePassword(app, user.password, "Password for e2e (plovrintest@127.0.0.1)");
  remoteTab = await waitFor("the server's window open as a tab", () =>
    app.session.run(
      (prefix) => document.querySelector(`[data-tab-id^="${prefix}"]`)?.dataset.tabId,
      remoteSession,
    ),
  );
  assert.equal(sshd.tmux("list-sessions", "-F", "#{session_name}").trim(), "plvr-server-e2e");
  const windowId = sshd.tmux("list-windows", "-t", "=plvr-server-e2e", "-F", "#{window_id}").trim();
  assert.equal(remoteTab, remoteSession + windowId);
  // The password reached sshd once, right: no failed attempt.
  assert.doesNotMatch(sshd.log(), /Failed password/);
});

test("keys typed fast, in bursts and one by one, all reach the server's shell in order", async () => {
  await clickElement(app, `[data-tab-id="${remoteTab}"]`);
  await waitFor(
    "the remote tab attached",
    // our client, in a session of ours grouped with the user's (the polls'
    // tmux control client is listed too, and left out here)
    () =>
      sshd.tmux("list-clients", "-F", "#{?client_control_mode,,#{session_group}}").trim() ===
      "plvr-server-e2e",
  );
  const file = join(sshd.remoteHome, "typed.txt");
  mainWindow(app);
  app.x("xdotool", "type", "--delay", "20", `stty -echo; cat > ${file}`);
  app.x("xdotool", "key", "Return");
  await waitFor("cat reading", () => existsSync(file));
  const keys = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-=[];',./";
  const text = (n, from) =>
    Array.from({ length: n }, (_, i) => keys[(from + i * 7) % keys.length]).join("");
  const typed = [text(40, 1), text(200, 3), ...[0, 1, 2, 3].map((b) => text(40, b * 11))];
  app.x("xdotool", "type", "--delay", "25", typed[0]);
  app.x("xdotool", "type", "--delay", "0", typed[1]);
  for (const burst of typed.slice(2)) app.x("xdotool", "type", "--delay", "0", burst);
  app.x("xdotool", "key", "Return", "ctrl+d");
  const expected = typed.join("") + "\n";
  // Failing, the comparison shows what arrived.
  await waitFor(
    "all of it in the file",
    () => readFileSync(file, "utf8") === expected,
    10000,
  ).catch(() => {});
  assert.equal(readFileSync(file, "utf8"), expected);
  app.x("xdotool", "type", "--delay", "20", "stty echo");
  app.x("xdotool", "key", "Return");
});

test("when the shown tab's server drops, no other tab is shown and typing reaches no session", async () => {
  // The local tmux session runs in the background, as a tab the user opened before.
  await clickElement(app, '[data-testid="sidebar"] *', "loc");
  await app.session.waitFor(
    "the local tab shown",
    () =>
      document.querySelector('[role="tab"][aria-selected="true"]')?.dataset.tabId ===
      "local-tmux:loc",
  );
  await clickElement(app, `[data-tab-id="${remoteTab}"]`);
  await waitFor(
    "the remote tab attached",
    // our client, in a session of ours grouped with the user's (the polls'
    // tmux control client is listed too, and left out here)
    () =>
      sshd.tmux("list-clients", "-F", "#{?client_control_mode,,#{session_group}}").trim() ===
      "plvr-server-e2e",
  );
  mainWindow(app);
  app.x("xdotool", "type", "--delay", "20", "echo remote-$((3*3))");
  app.x("xdotool", "key", "Return");
  await waitFor("the typed line run on the server", () => remotePane().includes("remote-9"));

  sshd.dropConnections();
  await app.session.waitFor(
    "the empty state",
    () => !!document.querySelector('[data-testid="empty-state"]'),
    15000,
  );
  const banner = await app.session.run(
    () => document.querySelector('[data-testid="error-banner"]')?.textContent,
  );
  assert.match(banner, /^Disconnected from e2e/);
  mainWindow(app);
  app.x("xdotool", "type", "--delay", "20", "echo TYPED-AFTER-DROP");
  app.x("xdotool", "key", "Return");
  await new Promise((r) => setTimeout(r, 1000));
  assert.doesNotMatch(localTmux("capture-pane", "-p", "-t", "=loc:"), /TYPED-AFTER-DROP/);
});
