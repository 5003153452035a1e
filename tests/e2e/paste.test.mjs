// A long paste into a remote tab and, at once, a click on another tab, with
// the real clipboard (xclip), the real keyboard (Ctrl+Shift+V) and pointer
// (xdotool) in the real window, against a real sshd and tmux: every byte of
// the paste reaches the window it was pasted into, none the window clicked
// next, whether that is a window of the same session or of another session.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, waitFor } from "./harness.mjs";
import { withKeyServer, withoutHooks } from "./helpers/page.mjs";
import { pagePoints } from "./helpers/pointer.mjs";
import { loadSshd } from "./helpers/sshd.mjs";

// Long enough that the paste is still on its way when the click is handled.
const PASTE_BYTES = 600_000;

let app;
let sshd;
let clip;
const ids = {};

/** A window that writes what it reads, byte for byte, to `file` (raw: no line editing). */
const catInto = (file) => `stty raw -echo; exec cat > ${file}`;

before(async () => {
  const { startSshd } = await loadSshd();
  sshd = await startSshd();
  const home = sshd.remoteHome;
  sshd.tmux("new-session", "-d", "-s", "work", "-x", "100", "-y", "30", catInto(join(home, "a")));
  sshd.tmux("new-window", "-d", "-t", "=work:", catInto(join(home, "b")));
  sshd.tmux("new-window", "-d", "-t", "=work:", catInto(join(home, "c")));
  sshd.tmux("new-session", "-d", "-s", "other", "-x", "100", "-y", "30", catInto(join(home, "d")));
  const windows = (s) =>
    sshd.tmux("list-windows", "-t", `=${s}`, "-F", "#{window_id}").trim().split("\n");
  [ids.a, ids.b, ids.c] = windows("work").map((w) => `server-1:work:${w}`);
  [ids.d] = windows("other").map((w) => `server-1:other:${w}`);
  app = await startApp({});
  await withoutHooks(app);
  await withKeyServer(app, sshd, ids.a);
});

after(async () => {
  clip?.kill();
  await app?.stop();
  await sshd?.stop();
});

/** Lines of printable text, `bytes` long in all, each line different. */
function pasteText(bytes, tag) {
  let text = "";
  for (let i = 0; text.length < bytes; i++)
    text += `${tag}-${String(i).padStart(6, "0")}-${"x".repeat(80)}\n`;
  return text.slice(0, bytes - 1) + "\n";
}

/** The centre of a tab in the tab bar, in xdotool's coordinates of the main window. */
async function tabPoint(id) {
  const { main, at } = await pagePoints(app);
  const centre = await app.session.run((tabId) => {
    const el =
      document.querySelector(`[data-testid="tab"][data-tab-id="${tabId}"]`) ??
      document.querySelector(`[data-tab-id="${tabId}"]`);
    const r = el.getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];
  }, id);
  return { main, point: at(centre) };
}

async function show(id) {
  const { main, point } = await tabPoint(id);
  app.x("xdotool", "mousemove", "--window", main, ...point, "click", "1");
  await waitFor("the tab shown", () =>
    app.session.run(
      (tabId) =>
        document.querySelector('[role="tab"][aria-selected="true"]')?.dataset.tabId === tabId,
      id,
    ),
  );
  // tmux has our client, and it shows that window
  const window = id.slice(id.lastIndexOf(":") + 1);
  await waitFor("our client attached", () =>
    sshd
      .tmux("list-clients", "-F", "#{?client_control_mode,,#{window_id}}")
      .split("\n")
      .includes(window),
  );
}

for (const [what, from, to, fromFile, toFile] of [
  ["another window of the same session", "a", "b", "a", "b"],
  ["a window of another session", "c", "d", "c", "d"],
]) {
  test(`a paste of ${PASTE_BYTES} bytes, then a click on ${what}: all of it in the first window`, async () => {
    await show(ids[from]);
    const text = pasteText(PASTE_BYTES, from);
    const file = join(sshd.dir, `clip-${from}`);
    writeFileSync(file, text);
    clip?.kill();
    clip = spawn("xclip", ["-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i", file], {
      env: app.env,
      stdio: "ignore",
    });
    await new Promise((r) => setTimeout(r, 300));
    const { main, point } = await tabPoint(ids[to]);
    // the paste, and at once the click on the other tab
    app.x(
      "xdotool",
      "key",
      "--clearmodifiers",
      "ctrl+shift+v",
      "mousemove",
      "--window",
      main,
      ...point,
      "click",
      "1",
    );
    const got = () => {
      const path = join(sshd.remoteHome, fromFile);
      return existsSync(path) ? readFileSync(path, "utf8") : "";
    };
    await waitFor(
      "the whole paste in the first window",
      () => got().length >= PASTE_BYTES,
      30000,
    ).catch(() => {});
    // the click took the other tab
    await waitFor("the other tab shown", () =>
      app.session.run(
        (tabId) =>
          document.querySelector('[role="tab"][aria-selected="true"]')?.dataset.tabId === tabId,
        ids[to],
      ),
    );
    await new Promise((r) => setTimeout(r, 500));
    const other = join(sshd.remoteHome, toFile);
    const there = existsSync(other) ? readFileSync(other, "utf8") : "";
    assert.equal(there.length, 0, `${there.length} bytes reached the window clicked next`);
    // the terminal sends a line end as CR; raw cat keeps it
    assert.equal(got().length, PASTE_BYTES);
    assert.ok(got().replace(/\r/g, "\n") === text, "the paste arrived changed");
  });
}
