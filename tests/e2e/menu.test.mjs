// The sidebar's context menu and an image drop in the real window, against a
// real sshd and tmux, with the real pointer and keyboard: New Window in a
// directory whose name is tmux format text runs nothing, a rename to a name
// tmux stores its own way keeps the tab shown (remote and local), and a large
// image's upload shows its progress.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { waitFor } from "./harness.mjs";
import { startWithAskServer, typePassword } from "./helpers/askServer.mjs";
import { privateTmux } from "../support/tmux.mjs";
import { clickElement, mainWindow, pagePoints } from "./helpers/pointer.mjs";

const { dir: tmuxDir, tmux: localTmux, stop: stopTmux } = privateTmux("plovrin-e2e-menu-");
const own = "plvr-server-e2e";

let app;
let sshd;
before(async () => {
  let user;
  ({ app, sshd, user } = await startWithAskServer({
    env: { TMUX_TMPDIR: tmuxDir },
    server: { id: "server-e2e", name: "e2e" },
    prepare: () => localTmux("new-session", "-d", "-s", "loc", "-x", "100", "-y", "30", "sh"),
  }));
  await typePassword(app, user.password);
  await waitFor("the server's window as a tab", () =>
    app.session.run((p) => !!document.querySelector(`[data-tab-id^="${p}"]`), `server-e2e:${own}:`),
  );
});
const work = mkdtempSync(join(tmpdir(), "plovrin-e2e-menu-"));
const spawned = [];
after(async () => {
  for (const child of spawned) if (child.exitCode === null) child.kill("SIGTERM");
  await app?.stop();
  rmSync(work, { recursive: true, force: true });
  await sshd?.stop();
  stopTmux();
});

/** Builds a helper program of ./helpers into the work folder. */
function compile(name, pkg) {
  const flags = execFileSync("pkg-config", ["--cflags", "--libs", pkg], { encoding: "utf8" });
  const out = join(work, name);
  execFileSync("cc", [
    "-o",
    out,
    join(import.meta.dirname, "helpers", `${name}.c`),
    ...flags.trim().split(/\s+/),
  ]);
  return out;
}

const visibleWindow = (name) => {
  try {
    return (
      app.x("xdotool", "search", "--onlyvisible", "--name", name).trim().split("\n")[0] || null
    );
  } catch {
    return null;
  }
};

/** A real right click on the sidebar entry of `tabId`, then the menu item `downs` steps down. */
async function menuItem(tabId, downs) {
  const { main, at } = await pagePoints(app);
  const [x, y] = await app.session.run((id) => {
    const r = document
      .querySelector(`[data-testid="sidebar-entry"][data-tab-id="${id}"]`)
      .getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];
  }, tabId);
  const windows = () => app.x("xdotool", "search", "--onlyvisible", "--name", ".*").split("\n");
  const shown = windows();
  app.x("xdotool", "mousemove", "--window", main, ...at([x, y]), "click", "3");
  await waitFor("the menu", () => windows().some((w) => !shown.includes(w)));
  app.x("xdotool", "key", ...Array(downs).fill("Down"), "Return");
}

const activeTab = () =>
  app.session.run(
    () => document.querySelector('[role="tab"][aria-selected="true"]')?.dataset.tabId ?? null,
  );
const banner = () =>
  app.session.run(
    () => document.querySelector('[data-testid="error-banner"]')?.textContent ?? null,
  );

test("New Window opens in the directory of the pane it follows, and its name runs nothing", async () => {
  const first = sshd.tmux("list-windows", "-t", "=" + own, "-F", "#{window_id}").trim();
  // tmux runs "#(…)" jobs from its own environment: `cd` goes to this HOME.
  const dir = join(sshd.remoteHome, "repo", "#(cd;touch PWNED)");
  mkdirSync(dir, { recursive: true });
  sshd.tmux("send-keys", "-t", first, `cd '${dir}'`, "Enter");
  await waitFor(
    "the cd",
    () => sshd.tmux("display-message", "-p", "-t", first, "#{pane_current_path}") === dir + "\n",
  );
  await menuItem(`server-e2e:${own}:${first}`, 2);
  const shown = await waitFor("the new window shown", async () => {
    const id = await activeTab();
    return id && id !== `server-e2e:${own}:${first}` ? id : null;
  });
  const window = shown.split(":").pop();
  assert.equal(
    sshd.tmux("display-message", "-p", "-t", window, "#{pane_current_path}"),
    dir + "\n",
  );
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(existsSync(join(sshd.remoteHome, "PWNED")), false);
  assert.equal(await banner(), null);
  const back = `server-e2e:${own}:${first}`;
  await clickElement(app, `[data-testid="sidebar-entry"][data-tab-id="${back}"]`);
  await waitFor("the first window shown again", async () => (await activeTab()) === back);
  sshd.tmux("kill-window", "-t", window);
});

test("Rename… to v1.2 keeps the tab shown as tmux names it: v1_2", async () => {
  const [first, ...others] = sshd
    .tmux("list-windows", "-t", "=" + own, "-F", "#{window_id}")
    .trim()
    .split("\n");
  for (const w of others) sshd.tmux("kill-window", "-t", w);
  const remote = `server-e2e:${own}:${first}`;
  // A killed window's tab leaves at the next pass: the session's tab is sole again.
  await waitFor("one tab of the session", () =>
    app.session.run(
      (p) =>
        document.querySelectorAll(`[data-testid="sidebar-entry"][data-tab-id^="${p}"]`).length ===
        1,
      `server-e2e:${own}:`,
    ),
  );
  for (const [tab, after, names] of [
    [remote, `server-e2e:v1_2:${first}`, () => userSessions(sshd.tmux)],
    ["local-tmux:loc", "local-tmux:loc", () => userSessions(localTmux)],
  ]) {
    await clickElement(app, `[data-testid="sidebar-entry"][data-tab-id="${tab}"]`);
    await waitFor(`${tab} shown`, async () => (await activeTab()) === tab);
    await menuItem(tab, 1);
    await app.session.waitFor(
      "the rename prompt",
      () => document.activeElement?.tagName === "INPUT",
    );
    app.x("xdotool", "key", "ctrl+a");
    app.x("xdotool", "type", "--delay", "20", "v1.2");
    app.x("xdotool", "key", "Return");
    await waitFor("tmux's new name", () => names() === "v1_2\n");
    await waitFor(`${after} shown`, async () => (await activeTab()) === after);
    // Still shown after the next discovery passes (remote every 10 s, local too).
    await new Promise((r) => setTimeout(r, 11_000));
    assert.equal(await activeTab(), after);
    assert.equal(await banner(), null);
  }
  const label = await app.session.run(
    () => document.querySelector('[role="tab"][aria-selected="true"]')?.textContent,
  );
  assert.match(label, /v1_2/);
});

test("a large image dropped on the remote tab shows its upload's progress and types the server's path", async () => {
  const remote = await app.session.run(
    (p) =>
      document.querySelector(`[data-testid="sidebar-entry"][data-tab-id^="${p}"]`)?.dataset.tabId,
    "server-e2e:",
  );
  await clickElement(app, `[data-testid="sidebar-entry"][data-tab-id="${remote}"]`);
  await waitFor(
    "the remote tab attached",
    () => sshd.tmux("list-clients", "-F", "#{client_tty}").trim() !== "",
  );
  // Noise does not compress: a PNG of about 9 MB, whose upload takes seconds.
  const file = join(work, "noise.png");
  execFileSync("convert", ["-size", "1200x1200", "xc:", "+noise", "Random", file]);
  const png = readFileSync(file);
  assert.ok(png.length > 8_000_000, String(png.length));
  // Every text the progress line shows, however briefly.
  await app.session.run(() => {
    window.__notices = [];
    new MutationObserver(() => {
      const text = document.querySelector('[data-testid="notice-line"]')?.textContent;
      if (text && window.__notices.at(-1) !== text) window.__notices.push(text);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  // Dragged with the real pointer from another program's window.
  const source = spawn(compile("drag_source", "gtk+-3.0"), [file], {
    env: app.env,
    stdio: "ignore",
  });
  spawned.push(source);
  const main = mainWindow(app);
  const from = await waitFor("the drag source", () => visibleWindow("plovrin-drag-source"));
  app.x("xdotool", "windowmove", "--sync", main, "0", "0");
  app.x("xdotool", "windowmove", "--sync", from, "1300", "100");
  app.x("xdotool", "mousemove", "--window", from, "100", "100");
  app.x("xdotool", "mousedown", "1");
  for (const dx of [10, 20, 40])
    app.x("xdotool", "mousemove", "--window", from, String(100 - dx), "100");
  for (const [x, y] of [
    [600, 400],
    [620, 410],
  ]) {
    app.x("xdotool", "mousemove", "--window", main, String(x), String(y));
    await new Promise((r) => setTimeout(r, 300));
  }
  const started = Date.now();
  // The server is held for a while, so that the upload takes longer than a
  // second however fast this machine is, and its progress shows.
  sshd.signalConnections("SIGSTOP");
  app.x("xdotool", "mouseup", "1");
  try {
    await app.session.waitFor(
      "the progress line",
      () => !!document.querySelector('[data-testid="notice-line"]'),
      30_000,
    );
  } finally {
    sshd.signalConnections("SIGCONT");
  }
  if (process.env.PLOVRIN_E2E_SHOTS)
    writeFileSync(
      join(process.env.PLOVRIN_E2E_SHOTS, "upload-progress.png"),
      await app.session.screenshot(),
    );
  const pane = () => sshd.tmux("capture-pane", "-p", "-J", "-t", remote.split(":").pop());
  const path = await waitFor(
    "the server's path typed",
    () => pane().match(/(\/\S*plvr-images\/plvr-\d+\.png)/)?.[1],
    60_000,
  );
  const took = Date.now() - started;
  assert.deepEqual(readFileSync(path), png);
  await app.session.waitFor(
    "the progress line gone",
    () => !document.querySelector('[data-testid="notice-line"]'),
  );
  const notices = await app.session.run(() => window.__notices);
  console.log(
    `upload of ${png.length} bytes: path typed ${took} ms after the drop, ${notices.length} progress texts`,
  );
  assert.match(notices[0], /^Uploading image to the server/);
  assert.match(notices.at(-1), /^Uploading image to the server: 100% of \d+\.\d MB$/);
  assert.equal(await banner(), null);
});

/** The user's sessions as tmux lists them, without the ones our clients are attached to. */
function userSessions(tmux) {
  return tmux("list-sessions", "-F", "#{session_name}")
    .split("\n")
    .filter((name) => !name.startsWith("__plovrin-"))
    .join("\n");
}
