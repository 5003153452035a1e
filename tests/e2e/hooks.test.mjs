// Hooks from a server in the real window: the server is a real sshd inside a
// network namespace of the test's own, where the snippet's port
// (127.0.0.1:8787 there) is taken by another program. The sidebar says so
// under the server's name, the hooks page says so for that server, and once
// the port is free Retry (clicked with the real pointer) takes it.
// PLOVRIN_SCREENSHOTS=dir keeps the screenshots.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, waitFor } from "./harness.mjs";
import { withAskServer } from "./helpers/page.mjs";
import { clickElement, mainWindow } from "./helpers/pointer.mjs";
import { loadNetns, loadSshd } from "./helpers/sshd.mjs";

const SNIPPET_PORT = 8787;
const shots = process.env.PLOVRIN_SCREENSHOTS;

let app;
let sshd;
let ns;
let squatter;
let user;

async function shot(name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  writeFileSync(join(shots, name), await app.session.screenshot());
}

/** Holds 127.0.0.1:8787 inside the namespace until killed. */
function takePort() {
  const child = spawn("/usr/sbin/ip", [
    "netns",
    "exec",
    ns.name,
    "python3",
    "-c",
    [
      "import socket, time",
      "s = socket.socket()",
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)",
      `s.bind(('127.0.0.1', ${SNIPPET_PORT})); s.listen(1)`,
      "print('ready', flush=True); time.sleep(600)",
    ].join("\n"),
  ]);
  return new Promise((resolve, reject) => {
    child.stdout.on("data", (d) => d.toString().includes("ready") && resolve(child));
    child.once("exit", () => reject(new Error("the port could not be taken")));
  });
}

before(async () => {
  const fixture = await loadSshd();
  const { createNetns } = await loadNetns();
  ns = createNetns();
  squatter = await takePort();
  user = fixture.PASSWORD_USER;
  sshd = await fixture.startSshd({
    passwords: true,
    user: fixture.passwordAccount(),
    netns: { name: ns.name, address: ns.nsAddress },
  });
  app = await startApp();
  await withAskServer(app, sshd, { id: "server-ns", name: "nsbox", username: user.name });
});

after(async () => {
  squatter?.kill("SIGKILL");
  await app?.stop();
  await sshd?.stop();
  ns?.remove();
});

const noteOf = () =>
  app.session.run(
    () =>
      document
        .querySelector('[data-server-id="server-ns"] [data-testid="server-note"]')
        ?.getAttribute("title") ?? null,
  );

test("a server whose snippet port is taken says so in the sidebar", async () => {
  await app.session.waitFor(
    "the password dialog",
    () => document.querySelector('[role="dialog"]') !== null,
  );
  mainWindow(app);
  app.x("xdotool", "type", "--delay", "20", user.password);
  app.x("xdotool", "key", "Return");
  const note = await waitFor("the sidebar's note", noteOf);
  assert.match(
    note,
    /^(Hooks cannot reach the relay: 127\.0\.0\.1:8787 is not available on this server|フックがリレーに届きません: このサーバーでは 127\.0\.0\.1:8787 を使えません)$/,
  );
  await shot("hooks-sidebar-unavailable.png");
});

test("the hooks page says so for that server, and Retry takes the port once it is free", async () => {
  await clickElement(app, '[data-testid="sidebar-settings"]');
  await clickElement(app, 'a[href="/settings/hooks"]');
  const row = () =>
    app.session.run(() => {
      const el = document.querySelector('[data-testid="forward"]');
      return el ? { state: el.dataset.state, text: el.textContent } : null;
    });
  const unavailable = await waitFor("the server's row", row);
  assert.equal(unavailable.state, "unavailable");
  assert.match(unavailable.text, /nsbox/);
  assert.match(unavailable.text, /127\.0\.0\.1:8787/);
  await shot("hooks-page-unavailable.png");

  squatter.kill("SIGKILL");
  await new Promise((r) => squatter.once("exit", r));
  const retry = await app.session.run(
    () =>
      [...document.querySelectorAll('[data-testid="forward"] button')].map((b) =>
        b.textContent.trim(),
      )[0],
  );
  await clickElement(app, '[data-testid="forward"] button', retry);
  await waitFor("the forward", async () => (await row())?.state === "forwarding");
  assert.match((await row()).text, /127\.0\.0\.1:8787/);
  // The server's sshd now listens on the snippet's port inside the namespace.
  assert.match(ns.exec(["ss", "-ltn"]), /127\.0\.0\.1:8787/);
  assert.equal(await noteOf(), null);
  await shot("hooks-page-forwarding.png");
});
