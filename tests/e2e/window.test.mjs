// The window's saved state: restored at start, shown even when saved hidden,
// saved again when the window changes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, readFileSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startApp } from "./harness.mjs";

function geometry(app) {
  const id = app.x("xdotool", "search", "--name", "^Orvella$").trim().split("\n")[0];
  const out = app.x("xdotool", "getwindowgeometry", "--shell", id);
  return Object.fromEntries(
    out
      .trim()
      .split("\n")
      .map((l) => l.split("="))
      .map(([k, v]) => [k, Number(v)]),
  );
}

// The window's own size: its content, inside the frame GTK draws around a
// client-side decorated window.
const contentSize = (app) => app.session.run(() => [window.innerWidth, window.innerHeight]);

test("first start opens 1200 x 800; a saved size comes back, a saved hidden window is shown", async () => {
  const first = await startApp();
  try {
    assert.deepEqual(await contentSize(first), [1200, 800]);
  } finally {
    await first.stop();
  }

  const config = mkdtempSync(join(tmpdir(), "plovrin-state-"));
  const dir = join(config, "com.kestrano.plovrin");
  mkdirSync(dir, { recursive: true });
  const file = join(dir, "window-state.json");
  writeFileSync(
    file,
    JSON.stringify({
      width: 900,
      height: 600,
      x: 40,
      y: 30,
      maximized: false,
      fullscreen: false,
      visible: false,
      decorated: true,
    }),
  );
  const app = await startApp({ env: { XDG_CONFIG_HOME: config } });
  try {
    const g = geometry(app);
    assert.deepEqual(await contentSize(app), [900, 600]);
    const frame = g.WIDTH - 900;
    const visible = app.x("xdotool", "search", "--onlyvisible", "--name", "^Orvella$").trim();
    assert.ok(visible.length > 0, "the window is shown");
    // A close request saves the current state.
    app.x(
      "xdotool",
      "windowsize",
      visible.split("\n")[0],
      String(1000 + frame),
      String(700 + frame),
    );
    await app.session.waitFor(
      "the resize",
      () => window.innerWidth === 1000 && window.innerHeight === 700,
    );
    await app.session.run(() => {
      window.__closed = false;
      window.__PLOVRIN__.listen("app:close-requested", () => (window.__closed = true));
    });
    app.x("wmctrl", "-c", "Orvella");
    // The state is written before the request reaches the page.
    await app.session.waitFor("the close request", () => window.__closed);
    const saved = JSON.parse(readFileSync(file, "utf8"));
    assert.equal(saved.width, 1000);
    assert.equal(saved.height, 700);
  } finally {
    await app.stop();
  }
});
