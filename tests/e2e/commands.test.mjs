// The commands through the real window: a local session's output reaches the
// page as events, and its input and resize arrive in order.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startApp } from "./harness.mjs";

let app;
before(async () => {
  app = await startApp();
});
after(async () => {
  await app?.stop();
});

test("a local session runs, streams its output to the page and ends", async () => {
  const result = await app.session.run(async () => {
    const host = window.__PLOVRIN__;
    let output = "";
    const statuses = [];
    let id;
    host.listen("local-pty-output", (p) => {
      if (p.sessionId === id) output += p.data;
    });
    host.listen("ssh-status", (p) => statuses.push(p));
    id = await host.invoke("local_spawn", { command: ["sh"] });
    // Typed input goes as many small calls that are not awaited one by one.
    const typed = "stty -echo; printf 'Ready-%s\\n' $(stty size | tr ' ' x); exit\n";
    await host.invoke("local_resize", { sessionId: id, cols: 100, rows: 30 });
    await Promise.all(
      [...typed].map((ch) => host.invoke("local_send", { sessionId: id, data: ch })),
    );
    const deadline = Date.now() + 15000;
    while (!statuses.some((s) => s.sessionId === id && s.message === "Shell exited")) {
      if (Date.now() > deadline) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    return { id, output, statuses: statuses.filter((s) => s.sessionId === id) };
  });
  assert.match(result.id, /^local-\d+$/);
  assert.match(result.output, /Ready-30x100/);
  assert.deepEqual(
    result.statuses.map((s) => [s.status, s.message]),
    [
      ["connected", "Local shell started"],
      ["disconnected", "Shell exited"],
    ],
  );
});
