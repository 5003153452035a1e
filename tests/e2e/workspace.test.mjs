// The workspace in the real window: a local tmux session shows up in the
// sidebar, opens as a tab with its pane drawn, and follows what tmux prints.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startApp, waitFor } from "./harness.mjs";
import { screenRows, withoutHooks } from "./helpers/page.mjs";
import { clickAt } from "./helpers/pointer.mjs";
import { privateTmux } from "../support/tmux.mjs";

const { dir: tmuxDir, tmux, stop: stopTmux } = privateTmux("plovrin-e2e-tmux-");

let app;
before(async () => {
  tmux(
    "new-session",
    "-d",
    "-s",
    "agent",
    "-x",
    "100",
    "-y",
    "30",
    "sh -c 'echo hello-from-agent; exec sh'",
  );
  app = await startApp({ env: { TMUX_TMPDIR: tmuxDir } });
  // No relay runs here: the workspace must stay usable without one.
  await withoutHooks(app);
});
after(async () => {
  await app?.stop();
  stopTmux();
});

const rowsShown = () => screenRows(app);

test("a local tmux session opens as a tab, drawn in full and following its output", async () => {
  await app.session.waitFor("the session in the sidebar", () => {
    const item = [...document.querySelectorAll('[data-testid="sidebar"] *')].find(
      (e) => e.children.length === 0 && e.textContent.trim() === "agent",
    );
    item?.click();
    return !!item;
  });
  await app.session.waitFor("the pane drawn", () =>
    [...(document.querySelector(".cursor-text")?.children ?? [])].some((r) =>
      r.textContent.includes("hello-from-agent"),
    ),
  );
  tmux("send-keys", "-t", "agent", "echo typed-xyz", "Enter");
  await app.session.waitFor("the new output", () =>
    [...(document.querySelector(".cursor-text")?.children ?? [])].some(
      (r) => r.textContent.trim() === "typed-xyz",
    ),
  );
  const rows = await rowsShown();
  // The whole pane, in place: nothing lost at the top, the prompt kept.
  assert.equal(rows[0], "hello-from-agent");
  assert.match(rows[1], /^# echo typed-xyz/);
  assert.equal(rows[2], "typed-xyz");
  // tmux's client has the size the terminal shows.
  const [cols, lines] = tmux("list-clients", "-F", "#{client_width} #{client_height}")
    .trim()
    .split(" ")
    .map(Number);
  const grid = await app.session.run(() => document.querySelector(".cursor-text").children.length);
  assert.equal(lines, grid);
  assert.ok(cols > 40);
});

const tabCentre = () =>
  app.session.run(() => {
    const r = document.querySelector('[data-testid="tab"]').getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];
  });

test("after a restart no tab is shown; a click on the shown tab gives typing back to its terminal", async () => {
  await app.session.refresh();
  await app.session.waitFor("the open tab back in the tab bar", () => {
    [...document.querySelectorAll("button")]
      .find((b) => /without hooks/i.test(b.textContent))
      ?.click();
    return document.querySelectorAll('[data-testid="tab"]').length === 1;
  });
  // Nothing is shown yet: the empty state, not a live-looking terminal.
  const empty = await app.session.waitFor(
    "the empty state",
    () => document.querySelector('[data-testid="empty-state"]')?.textContent,
  );
  assert.match(empty, /Pick a session from the sidebar|サイドバーからセッションを選んでください/);
  const [x, y] = await tabCentre();
  await clickAt(app, x, y);
  await app.session.waitFor(
    "the tab shown",
    () => !document.querySelector('[data-testid="empty-state"]'),
  );
  await app.session.waitFor("the pane drawn", () =>
    [...(document.querySelector(".cursor-text")?.children ?? [])].some((r) =>
      r.textContent.includes("typed-xyz"),
    ),
  );
  // A second click on the tab already shown, then typing with the real keyboard.
  await clickAt(app, x, y);
  app.x("xdotool", "type", "--delay", "20", "echo after-click-$((6*7))");
  app.x("xdotool", "key", "Return");
  await waitFor("the typed line run in tmux", () =>
    tmux("capture-pane", "-p", "-t", "=agent:").includes("after-click-42"),
  );
});

test("a plain local shell keeps its screen across tab switches, output made meanwhile included", async () => {
  await app.session.run(() => document.querySelector('[aria-label="New local shell"]').click());
  const win = app
    .x("xdotool", "search", "--onlyvisible", "--name", "Orvella")
    .trim()
    .split("\n")[0];
  app.x("xdotool", "windowactivate", "--sync", win);
  // Typed for real; the shell keeps printing after its tab is left.
  await waitFor("the shell's prompt", async () =>
    (await rowsShown()).some((r) => /[$#] *$/.test(r)),
  );
  app.x("xdotool", "type", "--delay", "15", "echo KEPT-$((6*7)); sleep 1; seq 1 80 | sed s/^/L/\n");
  await waitFor("the echo", async () => (await rowsShown()).includes("KEPT-42"));
  await app.session.run(() => {
    const item = [...document.querySelectorAll('[data-testid="sidebar"] *')].find(
      (e) => e.children.length === 0 && e.textContent.trim() === "agent",
    );
    item.click();
  });
  await waitFor("the tmux tab", async () =>
    (await rowsShown()).some((r) => r.includes("hello-from-agent")),
  );
  await new Promise((r) => setTimeout(r, 1500)); // the seq runs while the shell is hidden
  await app.session.run(() =>
    [...document.querySelectorAll('[data-testid="tab"]')]
      .find((t) => /shell/.test(t.textContent))
      .click(),
  );
  await waitFor("the shell's screen back", async () => (await rowsShown()).includes("L80"));
  const rows = await rowsShown();
  assert.ok(
    rows.includes("L80") && !rows.some((r) => r.includes("hello-from-agent")),
    rows.join("\n"),
  );
  // Scrolled off while hidden, still there: the wheel over the terminal brings back the echo.
  app.x("xdotool", "mousemove", "--window", win, "700", "500");
  for (let i = 0; i < 10; i++) app.x("xdotool", "click", "4");
  await waitFor("the scrollback", async () => (await rowsShown()).includes("KEPT-42"));
});
