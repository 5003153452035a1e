// A returning user whose relay is down, and the banners about the account
// and web storage, in the real window: the real application and the real
// relay at the address the build names (127.0.0.1:8787), in a network
// namespace of this file's own (helpers/netns.mjs).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startApp, waitFor } from "./harness.mjs";
import { inPrivateNetwork } from "./helpers/netns.mjs";
import { withoutHooks } from "./helpers/page.mjs";
import { clickElement } from "./helpers/pointer.mjs";
import { relayBinary, startRelay, stopChild } from "./helpers/relay.mjs";

const RELAY_URL = "http://127.0.0.1:8787";
const children = [];
let scratch;

/** A listener on the relay's address that takes connections and never answers. */
async function silentRelay() {
  const sockets = new Set();
  const server = createServer((socket) => sockets.add(socket));
  await new Promise((r) => server.listen(8787, "127.0.0.1", r));
  return async () => {
    for (const socket of sockets) socket.destroy();
    await new Promise((r) => server.close(r));
  };
}

/** Every file under `dir`, recursively. */
function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? filesUnder(join(dir, e.name)) : e.isFile() ? [join(dir, e.name)] : [],
  );
}

// The web view writes its storage a moment after the page did: a run that
// stops the application waits until the user is on disk.
const untilOnDisk = (home, text) =>
  waitFor(`"${text}" in web storage on disk`, () => {
    const dir = join(home, ".local/share/plovrin");
    if (!existsSync(dir)) return false;
    const needles = [Buffer.from(text, "utf8"), Buffer.from(text, "utf16le")];
    return filesUnder(dir).some((f) => {
      const bytes = readFileSync(f);
      return needles.some((n) => bytes.includes(n));
    });
  });

const workspaceShown = (app, ms = 30000) =>
  app.session.waitFor(
    "the workspace",
    () => !!document.querySelector('[data-testid="workspace"]'),
    ms,
  );

const signedInUid = (app) =>
  app.session.waitFor("the signed-in user", () => {
    const text = localStorage.getItem("relay:authUser:http://127.0.0.1:8787");
    return text && JSON.parse(text).uid;
  });

/** A first run that signs in to a real relay with data in `relayData`; the account is kept in the file. */
async function firstRun(home, relayData) {
  const relay = await startRelay(relayData, children);
  const app = await startApp({ relay: true, keyring: false, home });
  try {
    await workspaceShown(app);
    await untilOnDisk(home, await signedInUid(app));
    // The refresh token is kept in the private file (no keychain here).
    await waitFor("the account file", () =>
      existsSync(join(home, ".local/share/com.kestrano.plovrin/private/secrets.json")),
    );
  } finally {
    await app.stop();
    await stopChild(relay);
  }
}

const openHooks = (app) =>
  app.session.run(() => {
    history.pushState(null, "", "/settings/hooks");
    dispatchEvent(new PopStateEvent("popstate"));
  });

if (inPrivateNetwork()) {
  before(() => {
    if (!existsSync(relayBinary)) throw new Error(`relay not built: ${relayBinary}`);
    scratch = mkdtempSync(join(tmpdir(), "plovrin-banners-e2e-"));
  });
  after(async () => {
    for (const child of children) await stopChild(child);
    rmSync(scratch, { recursive: true, force: true });
  });

  test("a kept account shows the workspace at once while the relay takes connections and never answers, and the hooks screen says what waits", async () => {
    const home = mkdtempSync(join(scratch, "home-"));
    await firstRun(home, mkdtempSync(join(scratch, "relay-")));
    const closeSilent = await silentRelay();
    try {
      const app = await startApp({ relay: true, keyring: false, home });
      try {
        const started = Date.now();
        await workspaceShown(app);
        assert.ok(Date.now() - started < 5000, `the workspace after ${Date.now() - started} ms`);
        const body = () => app.session.run(() => document.body.textContent);
        assert.doesNotMatch(await body(), /Could not sign in|Loading\.\.\./);
        await openHooks(app);
        const pending = await app.session.waitFor(
          "the pending sign-in on the hooks screen",
          () => document.querySelector('[data-testid="sign-in-pending"]')?.textContent,
        );
        assert.match(pending, /通知リレー/);
        // Once the relay's silence is given up on, the line says it cannot be reached.
        const reason = await app.session.waitFor(
          "the reason",
          () => {
            const text = document.querySelector('[data-testid="sign-in-pending"]')?.textContent;
            return text?.includes("通知リレーに接続できません") && text;
          },
          40000,
        );
        assert.match(reason, /Notification relay unreachable/);
        assert.doesNotMatch(await body(), /Not signed in to the notification relay/);
        // Still the workspace the whole time, never the failure screen.
        assert.doesNotMatch(await body(), /Could not sign in/);
      } finally {
        await app.stop();
      }
    } finally {
      await closeSilent();
      rmSync(home, { recursive: true, force: true });
    }
  });

  test("the lost account's banner keeps the terminal's rows in view and can be dismissed", async () => {
    const home = mkdtempSync(join(scratch, "home-"));
    await firstRun(home, mkdtempSync(join(scratch, "relay-")));
    // A relay that never knew the user: the kept account is lost.
    const relay = await startRelay(mkdtempSync(join(scratch, "relay-")), children);
    const app = await startApp({ relay: true, keyring: false, home });
    try {
      await workspaceShown(app);
      const banner = await app.session.waitFor(
        "the lost account's banner",
        () => document.querySelector('[data-testid="hook-account-banner"]')?.textContent,
        30000,
      );
      assert.match(banner, /以前のフックアカウント|hook account of earlier runs/);
      const layout = await app.session.waitFor("the terminal", () => {
        const area = document.querySelector('[data-testid="terminal-area"]');
        const bar = document.querySelector('[data-testid="hook-account-banner"]');
        if (!area || !bar) return null;
        return {
          areaBottom: area.getBoundingClientRect().bottom,
          bannerTop: bar.getBoundingClientRect().top,
          bannerBottom: bar.getBoundingClientRect().bottom,
          height: innerHeight,
        };
      });
      assert.ok(
        layout.areaBottom <= layout.bannerTop + 0.5,
        `the terminal (bottom ${layout.areaBottom}) reaches under the banner (top ${layout.bannerTop})`,
      );
      assert.ok(layout.bannerBottom <= layout.height + 0.5, "the banner is in view");
      // A real click on Dismiss, in the interface's language.
      const dismiss = await app.session.run(
        () =>
          [...document.querySelectorAll('[data-testid="hook-account-banner"] button')]
            .map((b) => b.textContent.trim())
            .find((t) => t === "Dismiss" || t === "閉じる") ?? null,
      );
      assert.ok(dismiss, "the banner has a Dismiss button");
      await clickElement(app, '[data-testid="hook-account-banner"] button', dismiss);
      await app.session.waitFor(
        "the banner gone",
        () => !document.querySelector('[data-testid="hook-account-banner"]'),
      );
    } finally {
      await app.stop();
      await stopChild(relay);
      rmSync(home, { recursive: true, force: true });
    }
  });

  test("the storage banner leaves the title bar's buttons usable", async () => {
    const home = mkdtempSync(join(scratch, "home-"));
    // A file where the web view's local storage folder would be.
    mkdirSync(join(home, ".local/share/plovrin"), { recursive: true });
    writeFileSync(join(home, ".local/share/plovrin/localstorage"), "");
    const app = await startApp({ home });
    try {
      await withoutHooks(app);
      await app.session.waitFor("the storage banner", () =>
        [...document.querySelectorAll('[role="alert"]')].some((e) =>
          e.textContent.includes("web storage could not be opened"),
        ),
      );
      const hits = await app.session.waitFor("the window buttons", () => {
        const names = ["minimize", "maximize", "close"];
        const buttons = names.map((n) => document.querySelector(`[data-testid="window-${n}"]`));
        if (buttons.some((b) => !b)) return null;
        return buttons.map((b) => {
          const r = b.getBoundingClientRect();
          const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return b.contains(at);
        });
      });
      assert.deepEqual(hits, [true, true, true], "each button is what a click there reaches");
      // A real click on Maximize maximizes the window, and the banner stays.
      await clickElement(app, '[data-testid="window-maximize"]');
      await app.session.waitFor(
        "the window maximized",
        () =>
          document.querySelector('[data-testid="window-maximize"]')?.getAttribute("aria-label") ===
          "Restore",
      );
      assert.equal(
        await app.session.run(() =>
          [...document.querySelectorAll('[role="alert"]')].some((e) =>
            e.textContent.includes("web storage could not be opened"),
          ),
        ),
        true,
      );
    } finally {
      await app.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });
}
