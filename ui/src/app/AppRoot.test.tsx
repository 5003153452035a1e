// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { createNoBackend, createRelayBackend, memorySecrets, type SecretStore } from "../backend";
import {
  deadRelayUrl,
  haveRelay,
  startRelay,
  until,
  type RelayProcess,
} from "../backend/testing/relay";
import { createServer, type Server, type Socket } from "node:net";
import { createPrefStorage, memoryStorage, type KeyValueStorage } from "../store";
import { MemoryRouter, useLocation } from "react-router";
import { HookAccountBanner } from "../hooks";
import { I18nProvider } from "../i18n";
import { App } from "./App";
import { LOADING_LIMIT_MS, WITHOUT_HOOKS_KEY } from "./AppRoot";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  window.history.replaceState(null, "", "/");
});

const prefs = () => createPrefStorage(memoryStorage({ language_pref: "en" }));

function mount(
  backend: Parameters<typeof App>[0]["backend"],
  at = "/index.html",
  storage: KeyValueStorage = memoryStorage(),
) {
  window.history.replaceState(null, "", at);
  return render(<App backend={backend} prefs={prefs()} storage={storage} />);
}

/** A relay address that takes connections and never answers a byte. */
async function silentRelay(): Promise<{ url: string; close: () => Promise<void> }> {
  const sockets = new Set<Socket>();
  const server: Server = createServer((socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as { port: number };
  return {
    url: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise((resolve) => {
        for (const socket of sockets) socket.destroy();
        server.close(() => resolve());
      }),
  };
}

const text = () => document.body.textContent ?? "";

/** Holds every request until open() is called, so "Loading..." can be seen. */
function gate() {
  let open!: () => void;
  const opened = new Promise<void>((resolve) => (open = resolve));
  return { open, wait: () => opened };
}

describe("AppRoot", () => {
  it("shows the routes at once when no relay is configured", async () => {
    mount(createNoBackend());
    await act(async () => {});
    expect(screen.queryByTestId("workspace")).not.toBeNull();
    expect(window.location.pathname).toBe("/");
    fireEvent.click(screen.getByText("Settings"));
    fireEvent.click(screen.getByText("Claude Hooks"));
    expect(screen.getByTestId("screen-hooks").textContent).toContain(
      "No notification relay is configured",
    );
  });

  it("waits on Loading..., then offers a retry and a way on when the relay is unreachable", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const calls = vi.fn();
    const held = gate();
    const url = await deadRelayUrl();
    const backend = createRelayBackend({
      url,
      storage: memoryStorage(),
      fetch: async (input, init) => {
        calls(String(input));
        await held.wait();
        return fetch(input, init);
      },
    });
    mount(backend, "/settings/hooks");
    await until(() => calls.mock.calls.length > 0, "the sign-in request");
    expect(text()).toBe("Loading...");
    held.open();
    await until(() => text().includes("Could not sign in"), "the failure message");
    // StrictMode mounted the effects twice; one sign-in went out.
    expect(calls.mock.calls).toEqual([[`${url}/auth/anonymous`]]);

    fireEvent.click(screen.getByText("Retry"));
    expect(text()).toBe("Loading...");
    await until(() => text().includes("Could not sign in"), "the second failure");
    expect(calls).toHaveBeenCalledTimes(2);

    fireEvent.click(screen.getByText("Continue without hooks"));
    expect(screen.queryByTestId("screen-hooks")).not.toBeNull();
    expect(window.location.pathname).toBe("/settings/hooks");
  });
});

describe("AppRoot with a relay that never answers", () => {
  it("shows the failure screen within the limit, and remembers going on without hooks", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const silent = await silentRelay();
    try {
      const backend = () =>
        createRelayBackend({ url: silent.url, storage: memoryStorage(), requestTimeoutMs: 60_000 });
      const storage = memoryStorage();
      const started = Date.now();
      mount(backend(), "/", storage);
      await until(() => text() === "Loading...", "Loading...");
      await until(() => text().includes("Could not sign in"), "the failure screen", 10_000);
      expect(Date.now() - started).toBeLessThan(LOADING_LIMIT_MS + 2000);
      expect(text()).toContain("did not answer within 3 seconds");
      expect(text()).toContain("hook notifications resume as soon as the relay answers");
      fireEvent.click(screen.getByText("Continue without hooks"));
      expect(screen.queryByTestId("workspace")).not.toBeNull();
      expect(storage.getItem(WITHOUT_HOOKS_KEY)).toBe("1");
      cleanup();

      // The next start, the relay still silent: straight to the workspace.
      mount(backend(), "/", storage);
      await act(async () => {});
      expect(screen.queryByTestId("workspace")).not.toBeNull();
    } finally {
      await silent.close();
    }
  });
});

describe.skipIf(!haveRelay)("AppRoot against the relay server", () => {
  let relay: RelayProcess;
  beforeAll(async () => {
    relay = await startRelay();
  });
  afterAll(() => relay?.dispose());

  function counting(storage: KeyValueStorage) {
    const paths: string[] = [];
    const held = gate();
    const backend = createRelayBackend({
      url: relay.url,
      storage,
      fetch: async (input, init) => {
        paths.push(new URL(String(input)).pathname);
        await held.wait();
        return fetch(input, init);
      },
    });
    return { backend, paths, open: held.open };
  }

  it("signs in once under StrictMode, and a later start reuses the user", async () => {
    const storage = memoryStorage();
    const first = counting(storage);
    mount(first.backend);
    await until(() => first.paths.length > 0, "the sign-in request");
    expect(text()).toBe("Loading...");
    first.open();
    await until(() => screen.queryByTestId("workspace") !== null, "the workspace");
    expect(window.location.pathname).toBe("/");
    expect(first.paths).toEqual(["/auth/anonymous"]);
    cleanup();

    // The kept user is shown at once; its refresh goes on in the background.
    const second = counting(storage);
    mount(second.backend, "/settings");
    await until(() => second.paths.length > 0, "the token refresh");
    await until(() => screen.queryByTestId("screen-servers") !== null, "the server list");
    expect(window.location.pathname).toBe("/settings/servers");
    second.open();
    await until(() => second.paths.length === 1, "one refresh");
    expect(second.paths).toEqual(["/auth/refresh"]);
  });

  it("shows a kept user's workspace at once when the relay takes the connection and never answers, and says on the hooks screen what waits", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const storage = memoryStorage();
    const secrets = memorySecrets();
    const first = createRelayBackend({ url: relay.url, storage, secrets });
    const { uid } = await first.signInAnonymously();
    // The next start: the relay's address takes connections and answers nothing.
    const silent = await silentRelay();
    try {
      const kept = storage.getItem(`relay:authUser:${relay.url}`)!;
      storage.setItem(`relay:authUser:${silent.url}`, kept);
      await secrets.set(
        `relay-refresh-token:${silent.url}`,
        (await secrets.get(`relay-refresh-token:${relay.url}`))!,
      );
      const backend = createRelayBackend({
        url: silent.url,
        storage,
        secrets,
        requestTimeoutMs: 500,
        retryDelayMs: 50,
      });
      mount(backend, "/settings/hooks", storage);
      await act(async () => {});
      expect(screen.queryByTestId("screen-hooks")).not.toBeNull();
      expect(text()).not.toContain("Could not sign in");
      const pending = await screen.findByTestId("sign-in-pending");
      await until(
        () => (pending.textContent ?? "").includes("通知リレーに接続できません"),
        "the reason on the hooks screen",
        10_000,
      );
      expect(pending.textContent).toContain("Notification relay unreachable: timed out");
      expect(text()).not.toContain("Not signed in to the notification relay");
      expect(JSON.parse(storage.getItem(`relay:authUser:${silent.url}`)!).uid).toBe(uid);
    } finally {
      await silent.close();
    }
  });

  it("signs in in the background after going on without hooks, and then forgets the choice", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let down = true;
    const backend = createRelayBackend({
      url: relay.url,
      storage: memoryStorage(),
      retryDelayMs: 50,
      requestTimeoutMs: 200,
      // Down: every request hangs until it is given up.
      fetch: (input, init) =>
        down
          ? new Promise((_, reject) =>
              init?.signal?.addEventListener("abort", () => reject(new Error("aborted"))),
            )
          : fetch(input, init),
    });
    const storage = memoryStorage({ [WITHOUT_HOOKS_KEY]: "1" });
    mount(backend, "/settings/hooks", storage);
    await act(async () => {});
    expect(screen.queryByTestId("screen-hooks")).not.toBeNull();
    down = false;
    await until(() => storage.getItem(WITHOUT_HOOKS_KEY) === null, "a background sign-in", 15_000);
    // Signed in now: the hooks screen can list the (empty) tokens.
    fireEvent.click(screen.getByText("Servers"));
    fireEvent.click(screen.getByText("Claude Hooks"));
    await until(() => text().includes("まだトークンがありません"), "the token list", 10_000);
  });

  it("says that the servers' tokens stopped being followed when the account's entry was lost, until new ones are issued", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const storage = memoryStorage();
    const first = createRelayBackend({ url: relay.url, storage, secrets: memorySecrets() });
    const { uid } = await first.signInAnonymously();
    const pasted = (await first.issueHookToken()).token;

    // The next start: web storage still names the user, the keychain lost its entry.
    const backend = createRelayBackend({ url: relay.url, storage, secrets: memorySecrets() });
    mount(backend, "/", storage);
    const banner = await screen.findByTestId("hook-account-banner", {}, { timeout: 10_000 });
    expect(banner.textContent).toContain(
      "hook tokens pasted on your servers are no longer followed",
    );
    // The banner comes with the lost user, the workspace once the new one is signed in.
    expect(await screen.findByTestId("workspace", {}, { timeout: 10_000 })).toBeTruthy();
    const stored = JSON.parse(storage.getItem(`relay:authUser:${relay.url}`)!).uid;
    expect(stored).not.toBe(uid);
    // The old token still posts, to a user nobody follows: hence the banner.
    expect((await relay.notify(pasted, { hook_event_name: "Stop" })).status).toBe(200);

    // It stays across a restart until the user acts.
    cleanup();
    const again = createRelayBackend({ url: relay.url, storage, secrets: memorySecrets() });
    mount(again, "/", storage);
    await screen.findByTestId("hook-account-banner", {}, { timeout: 10_000 });
    fireEvent.click(screen.getByText("Issue new token"));
    await until(() => window.location.pathname === "/settings/hooks", "the hooks screen", 10_000);
    await until(() => screen.queryAllByTestId("token-text").length === 1, "the new token", 10_000);
    expect(screen.queryByTestId("hook-account-banner")).toBeNull();
    expect(storage.getItem(`relay:lostUser:${relay.url}`)).toBeNull();
  });

  it("Issue new token pressed before anything found the account lost signs in anew and issues", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const storage = memoryStorage();
    const first = createRelayBackend({ url: relay.url, storage, secrets: memorySecrets() });
    const { uid } = await first.signInAnonymously();
    // An earlier run said so; this start has not yet asked the relay for anything.
    storage.setItem(`relay:lostUser:${relay.url}`, uid);
    const backend = createRelayBackend({ url: relay.url, storage, secrets: memorySecrets() });
    function Where() {
      return <p data-testid="where">{useLocation().pathname}</p>;
    }
    render(
      <I18nProvider storage={prefs()}>
        <MemoryRouter initialEntries={["/"]}>
          <HookAccountBanner backend={backend} />
          <Where />
        </MemoryRouter>
      </I18nProvider>,
    );
    await screen.findByTestId("hook-account-banner");
    fireEvent.click(screen.getByText("Issue new token"));
    await until(
      () => screen.getByTestId("where").textContent === "/settings/hooks",
      "the hooks screen",
      10_000,
    );
    expect(JSON.parse(storage.getItem(`relay:authUser:${relay.url}`)!).uid).not.toBe(uid);
    expect((await backend.listHookTokens()).length).toBe(1);
    expect(screen.queryByTestId("hook-account-banner")).toBeNull();
  });

  it("says when the account cannot be kept at all", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const refusing: SecretStore = {
      ...memorySecrets(),
      set: () => Promise.reject(new Error("Failed to save: the keyring is locked")),
    };
    const backend = createRelayBackend({
      url: relay.url,
      storage: memoryStorage(),
      secrets: refusing,
    });
    mount(backend, "/settings/hooks");
    const banner = await screen.findByTestId("hook-account-banner", {}, { timeout: 10_000 });
    expect(banner.textContent).toContain(
      "could not be kept (Failed to save: the keyring is locked)",
    );
    expect((await screen.findByTestId("account-not-kept")).textContent).toContain(
      "the keyring is locked",
    );
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByTestId("hook-account-banner")).toBeNull();
  });

  it("tells the user when keeping the account put an unreadable file aside", async () => {
    const said = "/x/secrets.json could not be read; it was kept as /x/secrets.json.unreadable-1";
    const backend = createRelayBackend({
      url: relay.url,
      storage: memoryStorage(),
      secrets: { ...memorySecrets(), setAside: () => said },
    });
    const notices: (string | null | undefined)[] = [];
    backend.onAccountNotice?.((n) => notices.push(n.setAside));
    await backend.signInAnonymously();
    await until(() => notices.includes(said), "the notice of the file set aside");
  });

  it("says nothing when only a rotated token is refused: the kept one still signs in", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const kept = memorySecrets();
    let refuse = false;
    let stored = 0;
    const lockedMeanwhile: SecretStore = {
      ...kept,
      set: (account, value) =>
        refuse
          ? Promise.reject(new Error("Failed to save: the keyring is locked"))
          : kept.set(account, value).then(() => void (stored += 1)),
    };
    const storage = memoryStorage();
    const backend = createRelayBackend({ url: relay.url, storage, secrets: lockedMeanwhile });
    const notices: unknown[] = [];
    backend.onAccountNotice?.((n) => notices.push(n.notKept));
    await backend.signInAnonymously();
    await until(() => stored > 0, "the first token kept");
    refuse = true;
    await backend.getIdToken(true);
    await new Promise((r) => setTimeout(r, 100));
    expect(notices.every((n) => n === null)).toBe(true);
    // The next start signs in with the token that was kept.
    const again = createRelayBackend({ url: relay.url, storage, secrets: kept });
    await expect(again.getIdToken()).resolves.toBeTruthy();
  });

  it("signs in anew, without a failure screen, when the stored user is unknown to the relay", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const storage = memoryStorage({
      [`relay:authUser:${relay.url}`]: JSON.stringify({ uid: "gone", refreshToken: "stale" }),
    });
    const { backend, paths, open } = counting(storage);
    let failureShown = false;
    const watch = new MutationObserver(() => {
      failureShown ||= text().includes("Could not sign in");
    });
    watch.observe(document.body, { subtree: true, childList: true, characterData: true });
    open();
    mount(backend);
    await until(() => screen.queryByTestId("workspace") !== null, "the workspace");
    watch.disconnect();
    expect(failureShown).toBe(false);
    expect(paths).toEqual(["/auth/refresh", "/auth/anonymous"]);
    expect(JSON.parse(storage.getItem(`relay:authUser:${relay.url}`)!).uid).not.toBe("gone");
  });
});
