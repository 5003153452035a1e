// Keys typed just before a click on another tab, with the real keyboard and
// pointer into the real window while the page is busy: the window system
// hands the page the click before keys that were pressed earlier. Each key
// still goes to the tab that was shown when it was pressed.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startApp, waitFor } from "./harness.mjs";
import { screenRows, withoutHooks } from "./helpers/page.mjs";
import { clickElement, mainWindow } from "./helpers/pointer.mjs";
import { privateTmux } from "../support/tmux.mjs";

const { dir: tmuxDir, tmux, stop: stopTmux } = privateTmux("plovrin-e2e-routing-");

let app;
before(async () => {
  for (const name of ["first", "second"]) {
    tmux(
      "new-session",
      "-d",
      "-s",
      name,
      "-x",
      "100",
      "-y",
      "30",
      `sh -c 'echo at-${name}; exec sh'`,
    );
  }
  app = await startApp({ env: { TMUX_TMPDIR: tmuxDir } });
  await withoutHooks(app);
});
after(async () => {
  await app?.stop();
  stopTmux();
});

const pane = (name) => tmux("capture-pane", "-p", "-J", "-t", `=${name}:`);

/** Opens a local session from the sidebar and waits for its pane. */
async function open(name) {
  await clickElement(app, '[data-testid="sidebar"] *', name);
  const drawn = (name) =>
    [...(document.querySelector(".cursor-text")?.children ?? [])].some((r) =>
      r.textContent.includes(`at-${name}`),
    );
  await waitFor(`${name}'s pane drawn`, () => app.session.run(drawn, name));
}

test("keys typed before a click on another tab go to the tab shown when they were pressed", async () => {
  await open("second");
  await open("first");
  // Where the second tab is on the screen, measured once before the page gets busy.
  const win = mainWindow(app);
  await app.session.run(() => {
    window.__down = null;
    window.addEventListener(
      "mousedown",
      (e) => (window.__down = [e.clientX, e.clientY, e.screenX, e.screenY]),
      { capture: true, once: true },
    );
  });
  app.x("xdotool", "mousemove", "--window", win, "700", "500", "click", "1");
  const [cx, cy] = await app.session.waitFor("the calibrating click", () => window.__down);
  const [tx, ty] = await app.session.run(() => {
    const tab = [...document.querySelectorAll('[data-testid="tab"]')].find((t) =>
      /second/.test(t.textContent),
    );
    const r = tab.getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];
  });
  const at = [String(Math.round(tx + 700 - cx)), String(Math.round(ty + 500 - cy))];

  // The page is busy for a while (a large redraw, a slow handler): what the
  // user does meanwhile waits in the window system's queues.
  await app.session.run(() =>
    setTimeout(() => {
      const end = performance.now() + 2500;
      while (performance.now() < end);
    }, 100),
  );
  await new Promise((r) => setTimeout(r, 400));
  app.x("xdotool", "type", "--delay", "30", "echo typed-in-first-$((40+2))");
  app.x("xdotool", "key", "Return");
  app.x("xdotool", "mousemove", "--window", win, ...at, "click", "1");

  await waitFor(
    "the line run in the first session",
    () => pane("first").includes("typed-in-first-42"),
    20000,
  ).catch((error) => {
    throw new Error(
      `${error.message}\nfirst:\n${pane("first").trim()}\nsecond:\n${pane("second").trim()}`,
    );
  });
  await app.session.waitFor("the second tab shown", () =>
    [...(document.querySelector(".cursor-text")?.children ?? [])].some((r) =>
      r.textContent.includes("at-second"),
    ),
  );
  // Nothing of it reached the second session, and nothing was lost.
  await new Promise((r) => setTimeout(r, 500));
  assert.doesNotMatch(pane("second"), /typed|first-|\$\(\(/);
  assert.match(pane("first"), /echo typed-in-first-\$\(\(40\+2\)\)\n+typed-in-first-42/);
  const rows = await screenRows(app);
  assert.ok(!rows.some((r) => r.includes("typed-in")), rows.join("\n"));
});

test("after an in-place rename the keyboard goes back to the terminal", async () => {
  const win = mainWindow(app);
  const [x, y] = await app.session.run(() => {
    const tab = [...document.querySelectorAll('[data-testid="tab"]')].find((t) =>
      /second/.test(t.textContent),
    );
    const r = tab.getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];
  });
  // The page's offset in the window, from one click on the terminal area.
  await app.session.run(() => {
    window.__down = null;
    window.addEventListener("mousedown", (e) => (window.__down = [e.clientX, e.clientY]), {
      capture: true,
      once: true,
    });
  });
  app.x("xdotool", "mousemove", "--window", win, "700", "500", "click", "1");
  const [cx, cy] = await app.session.waitFor("the calibrating click", () => window.__down);
  app.x(
    "xdotool",
    "mousemove",
    "--window",
    win,
    String(Math.round(x + 700 - cx)),
    String(Math.round(y + 500 - cy)),
  );
  app.x("xdotool", "click", "--repeat", "2", "--delay", "80", "1");
  await app.session.waitFor(
    "the rename field",
    () => !!document.querySelector('[data-testid="tab"] [contenteditable]'),
  );
  app.x("xdotool", "key", "ctrl+a");
  app.x("xdotool", "type", "--delay", "20", "renamed");
  app.x("xdotool", "key", "Return");
  await waitFor("the session renamed", () =>
    tmux("list-sessions", "-F", "#{session_name}").includes("renamed"),
  );
  app.x("xdotool", "type", "--delay", "20", "echo after-rename-$((1+2))");
  app.x("xdotool", "key", "Return");
  await waitFor("the line run in the renamed session", () =>
    pane("renamed").includes("after-rename-3"),
  );
});
