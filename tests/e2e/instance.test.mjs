// One instance per user: launching the application again while it runs brings
// its window back instead of opening a second one.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { appBinary, startDisplay, waitFor } from "./harness.mjs";

test("a second launch shows and focuses the hidden window of the running instance", async () => {
  const desktop = await startDisplay();
  try {
    const visible = () => {
      try {
        return desktop.x("xdotool", "search", "--onlyvisible", "--name", "^Orvella$").trim();
      } catch {
        return "";
      }
    };
    const first = desktop.spawn(appBinary, []);
    await waitFor("the window", () => visible() !== "" || first.exitCode !== null);
    assert.equal(first.exitCode, null, first.output);
    const id = visible().split("\n")[0];
    desktop.x("xdotool", "windowunmap", "--sync", id);
    assert.equal(visible(), "");

    const started = Date.now();
    const second = spawnSync(appBinary, [], { env: desktop.env, encoding: "utf8", timeout: 20000 });
    assert.equal(second.status, 0, second.stderr);
    assert.ok(Date.now() - started < 10000, "the second launch ends by itself");
    await waitFor("the window shown again", () => visible() !== "");
    const active = desktop.x("xdotool", "getactivewindow").trim();
    assert.equal(active, id, "the window has the focus");
    assert.equal(first.exitCode, null, "the first instance keeps running");

    // SIGTERM quits cleanly and keeps the window's state for the next start.
    const exited = new Promise((r) => first.once("exit", (code) => r(code)));
    first.kill("SIGTERM");
    assert.equal(await exited, 0);
    const state = JSON.parse(
      readFileSync(
        join(desktop.env.XDG_CONFIG_HOME, "com.kestrano.plovrin/window-state.json"),
        "utf8",
      ),
    );
    assert.equal(state.width, 1200);
  } finally {
    await desktop.stop();
  }
});
