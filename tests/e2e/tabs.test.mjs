// The tab bar in the real window against a real sshd and tmux, with the real
// pointer: a tab dragged to another place stays there when discovery lists the
// server again, and a window made meanwhile joins the list without moving it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { waitFor } from "./harness.mjs";
import { startWithAskServer, typePassword } from "./helpers/askServer.mjs";
import { privateTmux } from "../support/tmux.mjs";
import { pagePoints } from "./helpers/pointer.mjs";

const { dir: tmuxDir, stop: stopTmux } = privateTmux("plovrin-e2e-tabs-");
let app;
let sshd;
let user;
before(async () => {
  ({ app, sshd, user } = await startWithAskServer({
    env: { TMUX_TMPDIR: tmuxDir },
    server: { id: "server-tabs", name: "tabs-box" },
    // Three windows before the first pass, so all three open as tabs; the
    // user's own tmux server, started as that user.
    prepare: (sshd, user) => {
      const asUser = (...args) =>
        execFileSync("runuser", [
          "-u",
          user.name,
          "--",
          "env",
          `TMUX_TMPDIR=${sshd.tmuxTmpdir}`,
          `HOME=${sshd.remoteHome}`,
          "tmux",
          ...args,
        ]);
      asUser("new-session", "-d", "-s", "work", "-x", "100", "-y", "30", "-n", "one", "sh");
      asUser("new-window", "-d", "-t", "=work:", "-n", "two", "sh");
      asUser("new-window", "-d", "-t", "=work:", "-n", "three", "sh");
    },
  }));
});
after(async () => {
  await app?.stop();
  await sshd?.stop();
  stopTmux();
});

// The tab bar's tabs, by the names tmux gives their windows.
async function barOrder() {
  const byId = new Map(
    sshd
      .tmux("list-windows", "-t", "=work", "-F", "#{window_id} #{window_name}")
      .trim()
      .split("\n")
      .map((line) => line.split(" ")),
  );
  const ids = await app.session.run(() =>
    [...document.querySelectorAll('[data-testid="tab-bar"] [role="tab"]')].map(
      (t) => t.dataset.tabId,
    ),
  );
  return ids.map((id) => byId.get(id.slice(id.lastIndexOf(":") + 1)) ?? id).join();
}
const centreOf = (id) =>
  app.session.run((id) => {
    const r = document
      .querySelector(`[data-testid="tab-bar"] [data-tab-id="${id}"]`)
      .getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];
  }, id);
const windowId = (name) =>
  "server-tabs:work:" +
  sshd.tmux("display-message", "-p", "-t", `=work:${name}`, "#{window_id}").trim();

test("the password prompt names the server; a dragged tab keeps its place across discovery passes", async () => {
  const win = await typePassword(
    app,
    user.password,
    "Password for tabs-box (plovrintest@127.0.0.1)",
  );
  await waitFor("three tabs", async () => (await barOrder()).split(",").length === 3).catch(
    () => {},
  );
  assert.equal(await barOrder(), "one,two,three");

  const { at } = await pagePoints(app);
  const [from, to] = [await centreOf(windowId("three")), await centreOf(windowId("one"))];
  app.x("xdotool", "mousemove", "--window", win, ...at(from), "mousedown", "1");
  for (let i = 1; i <= 10; i++) {
    const x = from[0] + ((to[0] - from[0]) * i) / 10;
    app.x("xdotool", "mousemove", "--window", win, ...at([x - 10, from[1]]));
    await new Promise((r) => setTimeout(r, 30));
  }
  app.x("xdotool", "mouseup", "1");
  await waitFor("the dragged order", async () => (await barOrder()) === "three,one,two");

  // A new window on the server is listed by the next pass (in the sidebar);
  // the dragged order stays.
  sshd.tmux("new-window", "-d", "-t", "=work:", "-n", "four", "sh");
  await app.session.waitFor(
    "the new window in the sidebar",
    () =>
      [...document.querySelectorAll('[data-testid="sidebar-entry"]')].some((e) =>
        e.textContent.includes("four"),
      ),
    25000,
  );
  assert.equal(await barOrder(), "three,one,two");
});
