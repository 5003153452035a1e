// The hook account and its notifications through the real application and
// the real relay, at the address the build names (127.0.0.1:8787), in a
// network namespace of this file's own (helpers/netns.mjs).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import {
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  statSync,
  readdirSync,
  existsSync,
  writeFileSync,
} from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startApp, waitFor } from "./harness.mjs";
import { inPrivateNetwork } from "./helpers/netns.mjs";
import { relayBinary, startRelay, stopChild } from "./helpers/relay.mjs";

const RELAY_URL = "http://127.0.0.1:8787";
const accountFile = (home) => join(home, ".local/share/com.kestrano.plovrin/private/secrets.json");
const mode = (path) => statSync(path).mode & 0o777;
const webData = (home) => join(home, ".local/share/plovrin");

/** Every file under `dir`, recursively. */
function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? filesUnder(join(dir, e.name)) : e.isFile() ? [join(dir, e.name)] : [],
  );
}

/** Whether `text` is in the web view's storage files (as UTF-8 or UTF-16). */
function inWebStorage(home, text) {
  const dir = webData(home);
  if (!existsSync(dir)) return false;
  const needles = [Buffer.from(text, "utf8"), Buffer.from(text, "utf16le")];
  return filesUnder(dir).some((f) => {
    const bytes = readFileSync(f);
    return needles.some((n) => bytes.includes(n));
  });
}

// The web view writes its storage a moment after the page did: a test that
// stops the application waits until what it needs is on disk.
const untilOnDisk = (home, text) =>
  waitFor(`"${text}" in web storage on disk`, () => inWebStorage(home, text));

let scratch;
const children = [];

/** Posts a hook event as the snippet's curl command does. */
function postHook(token, body) {
  return execFileSync(
    "sh",
    [
      "-c",
      `curl -sS -X POST '${RELAY_URL}/notifyHook' -H 'Authorization: Bearer ${token}' -H 'Content-Type: application/json' --data-binary @-`,
    ],
    { input: JSON.stringify(body), encoding: "utf8" },
  );
}

const storedUid = (app) =>
  app.session.run(
    (url) => JSON.parse(localStorage.getItem(`relay:authUser:${url}`) ?? "null")?.uid ?? null,
    RELAY_URL,
  );

const workspaceShown = (app) =>
  app.session.waitFor(
    "the workspace",
    () => !!document.querySelector('[data-testid="workspace"]'),
    30000,
  );

/** Opens the hooks screen and issues a token there; returns its full text. */
async function issueToken(app) {
  await app.session.run(() => {
    history.pushState(null, "", "/settings/hooks");
    dispatchEvent(new PopStateEvent("popstate"));
  });
  await app.session.waitFor(
    "the hooks screen",
    () => !!document.querySelector('[data-testid="screen-hooks"]'),
  );
  await app.session.waitFor(
    "the token list",
    () => !document.body.textContent.includes("読み込み中…"),
  );
  const before = await app.session.run(
    () => document.querySelectorAll('[data-testid="token-text"]').length,
  );
  await app.session.run(() =>
    [...document.querySelectorAll("button")]
      .find((b) => b.textContent.includes("新しいトークンを発行"))
      .click(),
  );
  return app.session
    .waitFor("the new token", () => {
      const texts = [...document.querySelectorAll('[data-testid="token-text"]')].map(
        (e) => e.textContent,
      );
      return texts.length > 0 && !texts[0].includes("…") && texts[0];
    })
    .then(async (token) => {
      assert.equal(
        await app.session.run(() => document.querySelectorAll('[data-testid="token-text"]').length),
        before + 1,
      );
      return token;
    });
}

if (inPrivateNetwork()) {
  before(() => {
    if (!existsSync(relayBinary)) throw new Error(`relay not built: ${relayBinary}`);
    scratch = mkdtempSync(join(tmpdir(), "plovrin-hooks-e2e-"));
  });
  after(async () => {
    for (const child of children) await stopChild(child);
    rmSync(scratch, { recursive: true, force: true });
  });

  for (const [keyring, what] of [
    [false, "without a Secret Service"],
    ["never-answers", "with a Secret Service that never answers"],
  ]) {
    test(`${what} the hook account outlasts a restart, kept in a private file`, async () => {
      const relay = await startRelay(mkdtempSync(join(scratch, "relay-")), children);
      const home = mkdtempSync(join(scratch, "home-"));
      try {
        await restartedWithoutKeyring(home, keyring);
      } finally {
        rmSync(home, { recursive: true, force: true });
        await stopChild(relay);
      }
    });
  }

  async function restartedWithoutKeyring(home, keyring) {
    let app = await startApp({ relay: true, keyring, home });
    let uid;
    let token;
    try {
      await workspaceShown(app);
      uid = await app.session.waitFor("the signed-in user", async () => {
        const text = localStorage.getItem("relay:authUser:http://127.0.0.1:8787");
        return text && JSON.parse(text).uid;
      });
      token = await issueToken(app);
      await untilOnDisk(home, uid);
      // Where the keyring never answers, after its 10 s deadline.
      await app.session.waitFor(
        "the notice of the file",
        () => !!document.querySelector('[data-testid="account-in-file"]'),
        30000,
      );
      assert.equal(mode(accountFile(home)), 0o600);
      assert.equal(mode(join(accountFile(home), "..")), 0o700);
    } finally {
      await app.stop();
    }

    const started = Date.now();
    app = await startApp({ relay: true, keyring, home });
    try {
      await workspaceShown(app);
      // The web view's storage is the user's alone, and holds no refresh token.
      assert.equal(mode(webData(home)), 0o700);
      for (const file of filesUnder(webData(home))) assert.equal(mode(file) & 0o077, 0, file);
      const { [`relay-refresh-token:${RELAY_URL}`]: refreshToken } = JSON.parse(
        readFileSync(accountFile(home), "utf8"),
      );
      assert.ok(refreshToken);
      assert.equal(inWebStorage(home, refreshToken), false);
      // No failure screen and no wait on a keychain that is not there.
      assert.ok(Date.now() - started < 20000, `the workspace after ${Date.now() - started} ms`);
      assert.equal(await storedUid(app), uid, "the same user");
      // The token pasted on the servers still reaches this user's events.
      assert.match(postHook(token, { hook_event_name: "Stop" }), /"ok":true/);
      await app.session.run(() => {
        history.pushState(null, "", "/settings/hooks");
        dispatchEvent(new PopStateEvent("popstate"));
      });
      await app.session.waitFor("the event on the hooks screen", () =>
        [...document.querySelectorAll("section")]
          .find((s) => s.getAttribute("aria-label") === "recent events")
          ?.textContent.includes("Stop"),
      );
      const shown = await app.session.run(() =>
        [...document.querySelectorAll('[data-testid="token-text"]')].map((e) => e.textContent),
      );
      assert.equal(shown.length, 1, "the token of the first run is listed");
    } finally {
      await app.stop();
    }
  }

  test("the workspace does not wait on a relay that never answers, and going on without hooks is remembered", async () => {
    const sockets = new Set();
    const silent = createServer((socket) => sockets.add(socket));
    await new Promise((r) => silent.listen(8787, "127.0.0.1", r));
    const home = mkdtempSync(join(scratch, "home-"));
    try {
      let app = await startApp({ relay: true, home });
      try {
        const started = Date.now();
        await app.session.waitFor(
          "the failure screen",
          () => document.body.textContent.includes("Could not sign in"),
          15000,
        );
        assert.ok(
          Date.now() - started < 8000,
          `the failure screen after ${Date.now() - started} ms`,
        );
        const text = await app.session.run(() => document.body.textContent);
        assert.match(text, /hook notifications resume as soon as the relay answers/);
        await app.session.run(() =>
          [...document.querySelectorAll("button")]
            .find((b) => b.textContent === "Continue without hooks")
            .click(),
        );
        await workspaceShown(app);
        await untilOnDisk(home, "hooks:withoutRelay");
      } finally {
        await app.stop();
      }

      // The next start, the relay still silent: the workspace at once.
      app = await startApp({ relay: true, home });
      try {
        const started = Date.now();
        await workspaceShown(app);
        assert.ok(Date.now() - started < 5000, `the workspace after ${Date.now() - started} ms`);
        assert.equal(
          await app.session.run(() => document.body.textContent.includes("Could not sign in")),
          false,
        );
      } finally {
        await app.stop();
      }
    } finally {
      for (const socket of sockets) socket.destroy();
      await new Promise((r) => silent.close(r));
      rmSync(home, { recursive: true, force: true });
    }
  });

  test("a web view that cannot write its storage folder gets the banner", async () => {
    const home = mkdtempSync(join(scratch, "home-"));
    // A file where the web view's local storage folder would be: the web view
    // keeps the page's storage in memory then, and it is gone at the next start.
    mkdirSync(webData(home), { recursive: true });
    writeFileSync(join(webData(home), "localstorage"), "");
    const banner = (app) =>
      app.session.waitFor(
        "the banner",
        () =>
          [...document.querySelectorAll('[role="alert"]')].find((e) =>
            e.textContent.includes("web storage could not be opened"),
          )?.textContent,
      );
    try {
      let app = await startApp({ home });
      try {
        assert.match(await banner(app), /localstorage/);
        await app.session.run(() => localStorage.setItem("kept?", "no"));
      } finally {
        await app.stop();
      }
      app = await startApp({ home });
      try {
        await banner(app);
        assert.equal(
          await app.session.run(() => localStorage.getItem("kept?")),
          null,
          "what the banner warned of",
        );
      } finally {
        await app.stop();
      }
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });

  test("a notification daemon started after the first hook event gets the later ones", async () => {
    const bin = mkdtempSync(join(scratch, "bin-"));
    const flags = execFileSync("pkg-config", ["--cflags", "--libs", "gio-2.0"], {
      encoding: "utf8",
    });
    execFileSync("cc", [
      "-o",
      join(bin, "notify_server"),
      join(import.meta.dirname, "helpers/notify_server.c"),
      ...flags.trim().split(/\s+/),
    ]);
    const relay = await startRelay(join(scratch, "relay-b"), children);
    let app;
    let daemon;
    try {
      app = await startApp({ relay: true });
      await workspaceShown(app);
      const token = await issueToken(app);
      postHook(token, { hook_event_name: "Stop" });
      await app.session.waitFor("the first event", () =>
        /Stop/.test(
          [...document.querySelectorAll("section")].find(
            (s) => s.getAttribute("aria-label") === "recent events",
          )?.textContent ?? "",
        ),
      );
      daemon = spawn(join(bin, "notify_server"), [], {
        env: app.env,
        stdio: ["ignore", "pipe", "inherit"],
      });
      let lines = "";
      daemon.stdout.on("data", (d) => (lines += d));
      await waitFor("the notification daemon", () => lines.includes("ready\n"));
      postHook(token, { hook_event_name: "Notification", message: "after the daemon" });
      const shown = await waitFor(
        "the notification",
        () => lines.split("\n").find((l) => l.startsWith("{")),
        20000,
      );
      assert.deepEqual(JSON.parse(shown), {
        app: "Orvella",
        summary: "Claude Code",
        body: "after the daemon",
      });
    } finally {
      daemon?.kill("SIGTERM");
      await app?.stop();
      await stopChild(relay);
    }
  });
}
