// The workspace in the real window: a local tmux session shows up in the
// sidebar, opens as a tab with its pane drawn, and follows what tmux prints.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startApp } from "./harness.mjs";

const tmuxDir = mkdtempSync(join(tmpdir(), "plovrin-e2e-tmux-"));
const tmuxEnv = { ...process.env, TMUX_TMPDIR: tmuxDir };
delete tmuxEnv.TMUX;
const tmux = (...args) => execFileSync("tmux", args, { env: tmuxEnv, encoding: "utf8" });

let app;
before(async () => {
  tmux("new-session", "-d", "-s", "agent", "-x", "100", "-y", "30", "sh -c 'echo hello-from-agent; exec sh'");
  app = await startApp({ env: { TMUX_TMPDIR: tmuxDir } });
  // No relay runs here: the workspace must stay usable without one.
  await app.session.waitFor("the way on without hooks", () => {
    const button = [...document.querySelectorAll("button")].find((b) => /without hooks/i.test(b.textContent));
    button?.click();
    return !!button || !!document.querySelector('[data-testid="sidebar"]');
  });
});
after(async () => {
  await app?.stop();
  try {
    tmux("kill-server");
  } catch {
    // already gone
  }
  rmSync(tmuxDir, { recursive: true, force: true });
});

const screenText = () =>
  app.session.run(() =>
    [...(document.querySelector(".cursor-text")?.children ?? [])].map((row) => row.textContent.replace(/\u00a0/g, " ").trimEnd()),
  );

test("a local tmux session opens as a tab, drawn in full and following its output", async () => {
  await app.session.waitFor("the session in the sidebar", () => {
    const item = [...document.querySelectorAll('[data-testid="sidebar"] *')].find(
      (e) => e.children.length === 0 && e.textContent.trim() === "agent",
    );
    item?.click();
    return !!item;
  });
  await app.session.waitFor("the pane drawn", () =>
    [...(document.querySelector(".cursor-text")?.children ?? [])].some((r) => r.textContent.includes("hello-from-agent")),
  );
  tmux("send-keys", "-t", "agent", "echo typed-xyz", "Enter");
  await app.session.waitFor("the new output", () =>
    [...(document.querySelector(".cursor-text")?.children ?? [])].some((r) => r.textContent.trim() === "typed-xyz"),
  );
  const rows = await screenText();
  // The whole pane, in place: nothing lost at the top, the prompt kept.
  assert.equal(rows[0], "hello-from-agent");
  assert.match(rows[1], /^# echo typed-xyz/);
  assert.equal(rows[2], "typed-xyz");
  // tmux's client has the size the terminal shows.
  const [cols, lines] = tmux("list-clients", "-F", "#{client_width} #{client_height}").trim().split(" ").map(Number);
  const grid = await app.session.run(() => document.querySelector(".cursor-text").children.length);
  assert.equal(lines, grid);
  assert.ok(cols > 40);
});
