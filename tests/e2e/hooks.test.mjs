// Hooks from a server in the real window: the server is a real sshd inside a
// network namespace of the test's own, where the snippet's port
// (127.0.0.1:8787 there) is taken by another program. Nothing is forwarded
// before the user has a hook token; once one is issued (with the real
// pointer), the sidebar says under the server's name that another program
// holds the port, the hooks page says so for that server, and once the port
// is free the connection takes it by itself. The file runs in a network
// namespace of its own (helpers/netns.mjs), where the build's relay address
// 127.0.0.1:8787 is its relay's alone. PLOVRIN_SCREENSHOTS=dir keeps the
// screenshots.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { root, startApp, waitFor } from "./harness.mjs";
import { inPrivateNetwork } from "./helpers/netns.mjs";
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
let relay;
let scratch;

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

function startRelay(runtimeDir) {
  const child = spawn(
    join(root, "build/relay/plovrin-relay"),
    [
      "--port",
      "8787",
      "--data-dir",
      join(scratch, "relay"),
      "--hook-socket",
      join(runtimeDir, "plovrin-relay", "hooks.sock"),
    ],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  return waitFor("the relay", () => {
    if (child.exitCode !== null) throw new Error(`relay exited: ${output}`);
    return output.includes("hook posts on") && child;
  });
}

// Outside the namespace the file only runs itself inside it (the inner run's
// results are its output): nothing is registered here.
const inside = inPrivateNetwork();
const testInside = inside ? test : () => {};

before(async () => {
  if (!inside) return;
  scratch = mkdtempSync(join(tmpdir(), "plovrin-hooks-e2e-"));
  // The user's private runtime directory, where the application finds the relay's hook socket.
  const runtimeDir = join(scratch, "run");
  mkdirSync(runtimeDir, { mode: 0o700 });
  relay = await startRelay(runtimeDir);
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
  app = await startApp({ relay: true, env: { XDG_RUNTIME_DIR: runtimeDir } });
  await withAskServer(app, sshd, { id: "server-ns", name: "nsbox", username: user.name });
});

after(async () => {
  squatter?.kill("SIGKILL");
  await app?.stop();
  await sshd?.stop();
  ns?.remove();
  if (relay && relay.exitCode === null) {
    relay.kill("SIGTERM");
    await new Promise((r) => relay.once("exit", r));
  }
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

const noteOf = () =>
  app.session.run(
    () =>
      document
        .querySelector('[data-server-id="server-ns"] [data-testid="server-note"]')
        ?.getAttribute("title") ?? null,
  );

const row = () =>
  app.session.run(() => {
    const el = document.querySelector('[data-testid="forward"]');
    return el ? { state: el.dataset.state, text: el.textContent } : null;
  });

testInside("nothing is forwarded before the user has a hook token", async () => {
  await app.session.waitFor(
    "the password dialog",
    () => document.querySelector('[role="dialog"]') !== null,
  );
  mainWindow(app);
  app.x("xdotool", "type", "--delay", "20", user.password);
  app.x("xdotool", "key", "Return");
  // Connected: sshd inside the namespace holds the application's connection.
  await waitFor(
    "the server connected",
    () =>
      ns.exec(["ss", "-Htn", "state", "established", `( sport = :${sshd.port} )`]).trim() !== "",
  );
  await clickElement(app, '[data-testid="sidebar-settings"]');
  await clickElement(app, 'a[href="/settings/hooks"]');
  await waitFor("the servers section", () =>
    app.session.run(() => document.querySelector('[aria-label="servers"]')?.textContent ?? null),
  );
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(await row(), null);
  assert.equal(await noteOf(), null);
});

testInside(
  "with a token, a port another program holds is said in the sidebar and on the hooks page, and taken once free",
  async () => {
    await clickElement(app, "button", "add新しいトークンを発行");
    const unavailable = await waitFor("the server's row", async () => {
      const r = await row();
      return r?.state === "unavailable" && r;
    });
    assert.match(unavailable.text, /nsbox/);
    assert.match(
      unavailable.text,
      /Another program on this server holds 127\.0\.0\.1:8787|このサーバーでは別のプログラムが 127\.0\.0\.1:8787 を使っています/,
    );
    assert.equal(
      await app.session.run(
        () => document.querySelector('[data-testid="forward-held"]')?.textContent,
      ),
      "別のプログラムがポートを先に使っているサーバーでは、そこで使ったトークンを漏れたものとして「失効」し、新しいトークンを発行してください。",
    );
    await shot("hooks-page-unavailable.png");
    assert.match(
      await waitFor("the sidebar's note", noteOf),
      /^(Another program holds 127\.0\.0\.1:8787 on this server: hook posts, bearer token included, go to it|このサーバーでは別のプログラムが 127\.0\.0\.1:8787 を使用中: フックの POST はベアラートークンごとそのプログラムに届きます)$/,
    );

    // The port is freed: the connection takes it by itself, no Retry pressed.
    squatter.kill("SIGKILL");
    await new Promise((r) => squatter.once("exit", r));
    await waitFor("the forward", async () => (await row())?.state === "forwarding", 20000);
    assert.match((await row()).text, /127\.0\.0\.1:8787/);
    // The server's sshd now listens on the snippet's port inside the namespace.
    assert.match(ns.exec(["ss", "-ltn"]), /127\.0\.0\.1:8787/);
    assert.equal(await noteOf(), null);
  },
);
