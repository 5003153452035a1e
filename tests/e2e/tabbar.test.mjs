// A tab bar with more tabs than fit, in the real window with the real
// pointer: a click anywhere on a tab picks it, its ✕ closes it, and a drag
// from the lower half of a tab moves it; nothing of the bar's height is taken
// by a scrollbar; the active tab stays in sight when the window narrows.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startApp, waitFor } from "./harness.mjs";
import { withoutHooks } from "./helpers/page.mjs";
import { pagePoints } from "./helpers/pointer.mjs";
import { privateTmux } from "../support/tmux.mjs";

const { dir: tmuxDir, tmux, stop: stopTmux } = privateTmux("plovrin-e2e-tabbar-");
const NAMES = Array.from({ length: 30 }, (_, i) => `tab-number-${String(i).padStart(2, "0")}`);

let app;
before(async () => {
  for (const name of NAMES) tmux("new-session", "-d", "-s", name, "-x", "80", "-y", "24", "sh");
  app = await startApp({ env: { TMUX_TMPDIR: tmuxDir } });
  await withoutHooks(app);
  // Tabs open in an earlier run are open again once discovery finds them.
  await app.session.run(
    (ids) => {
      localStorage.setItem("ui:openTabIds", JSON.stringify(ids));
    },
    NAMES.map((n) => "local-tmux:" + n),
  );
  await app.session.refresh();
  await withoutHooks(app);
});
after(async () => {
  await app?.stop();
  stopTmux();
});

const barState = () =>
  app.session.run(() => {
    const bar = document.querySelector('[data-testid="tab-bar"]');
    const tabs = [...(bar?.querySelectorAll('[role="tab"]') ?? [])];
    return {
      overflows: bar ? bar.scrollWidth > bar.clientWidth : false,
      ids: tabs.map((t) => t.dataset.tabId),
      active: tabs.find((t) => t.getAttribute("aria-selected") === "true")?.dataset.tabId ?? null,
    };
  });

/** A visible tab's box in page coordinates, after scrolling it into the bar. */
const boxOf = (id) =>
  app.session.run((id) => {
    const el = document.querySelector(`[data-testid="tab-bar"] [data-tab-id="${id}"]`);
    el.scrollIntoView({ inline: "nearest" });
    const r = el.getBoundingClientRect();
    const close = el.querySelector('button[aria-label="Close"]').getBoundingClientRect();
    return {
      left: r.left,
      right: r.right,
      top: r.top,
      bottom: r.bottom,
      close: [close.left + close.width / 2, close.top + close.height / 2],
    };
  }, id);

test("every tab's whole area takes clicks, closes and drags when the bar overflows", async () => {
  await waitFor("all tabs in the bar", async () => (await barState()).ids.length === NAMES.length);
  assert.equal((await barState()).overflows, true);
  const { main, at } = await pagePoints(app);
  const move = (p) => app.x("xdotool", "mousemove", "--window", main, ...at(p));

  // A click in the middle, and one 3 px above the bottom edge, of two tabs.
  for (const [name, where] of [
    [NAMES[2], "middle"],
    [NAMES[5], "bottom"],
  ]) {
    const id = "local-tmux:" + name;
    const box = await boxOf(id);
    const y = where === "middle" ? (box.top + box.bottom) / 2 : box.bottom - 3;
    move([(box.left + box.right) / 2, y]);
    app.x("xdotool", "click", "1");
    await waitFor(`${name} picked by a click at its ${where}`, async () => {
      return (await barState()).active === id;
    });
  }

  // The ✕ of the active tab takes it out of the bar.
  const closed = "local-tmux:" + NAMES[5];
  move((await boxOf(closed)).close);
  app.x("xdotool", "click", "1");
  await waitFor("the closed tab gone", async () => !(await barState()).ids.includes(closed));

  // A drag that starts low in a tab moves it onto its neighbour's place.
  const dragged = "local-tmux:" + NAMES[1];
  const target = "local-tmux:" + NAMES[3];
  const from = await boxOf(dragged);
  const to = await boxOf(target);
  const start = [(from.left + from.right) / 2, from.bottom - 4];
  move(start);
  app.x("xdotool", "mousedown", "1");
  for (let i = 1; i <= 10; i++) {
    const x = start[0] + (((to.left + to.right) / 2 - start[0]) * i) / 10;
    move([x, start[1]]);
    await new Promise((r) => setTimeout(r, 30));
  }
  app.x("xdotool", "mouseup", "1");
  await waitFor("the dragged tab after its neighbours", async () => {
    const { ids } = await barState();
    return ids.indexOf(dragged) > ids.indexOf(target);
  });

  // The active tab at the right end stays in sight when the window narrows.
  const last = "local-tmux:" + NAMES.at(-1);
  const end = await boxOf(last);
  move([(end.left + end.right) / 2, (end.top + end.bottom) / 2]);
  app.x("xdotool", "click", "1");
  await waitFor("the last tab picked", async () => (await barState()).active === last);
  const inSight = () =>
    app.session.run((id) => {
      const bar = document.querySelector('[data-testid="tab-bar"]').getBoundingClientRect();
      const tab = document
        .querySelector(`[data-testid="tab-bar"] [data-tab-id="${id}"]`)
        .getBoundingClientRect();
      return tab.left >= bar.left - 1 && tab.right <= bar.right + 1;
    }, last);
  assert.equal(await inSight(), true);
  app.x("xdotool", "windowsize", "--sync", main, "800", "600");
  await waitFor("the active tab in sight after the resize", inSight);
});
