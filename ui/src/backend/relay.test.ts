import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { createNoBackend } from "./none";
import { createRelayBackend } from "./relay";
import { memorySecrets } from "./secrets";
import { deadRelayUrl, haveRelay, startRelay, until, type RelayProcess } from "./testing/relay";
import { memoryStorage } from "../store";
import { BackendError, type BackendUser, type HookEventsAnswer } from "./types";

const firstUser = (backend: ReturnType<typeof createRelayBackend>) =>
  new Promise<BackendUser | null>((resolve) => {
    const end = backend.onAuthStateChanged((user) => {
      resolve(user);
      queueMicrotask(end);
    });
  });

describe("relay backend without a reachable relay", () => {
  it("fails sign-in as unavailable instead of hanging", async () => {
    const backend = createRelayBackend({ url: await deadRelayUrl(), storage: memoryStorage() });
    await expect(backend.signInAnonymously()).rejects.toMatchObject({ code: "unavailable" });
    await expect(backend.listHookTokens()).rejects.toMatchObject({ code: "unauthenticated" });
  });
});

describe("backend with no relay configured", () => {
  it("reports no user and refuses every hook call with the same message", async () => {
    const backend = createNoBackend();
    expect(backend.configured).toBe(false);
    await expect(new Promise((resolve) => backend.onAuthStateChanged(resolve))).resolves.toBeNull();
    for (const call of [
      backend.signInAnonymously(),
      backend.listHookTokens(),
      backend.issueHookToken(),
      backend.revokeHookToken("x"),
    ]) {
      await expect(call).rejects.toMatchObject({
        code: "not-configured",
        message: "No notification relay is configured",
      });
    }
  });
});

describe.skipIf(!haveRelay)("relay backend against the relay server", () => {
  let relay: RelayProcess;
  beforeAll(async () => {
    relay = await startRelay();
  });
  afterAll(() => relay?.dispose());

  it("signs in anonymously once and keeps the same user across starts", async () => {
    const storage = memoryStorage();
    const first = createRelayBackend({ url: relay.url, storage });
    expect(await firstUser(first)).toBeNull();

    const seen: (BackendUser | null)[] = [];
    first.onAuthStateChanged((u) => seen.push(u));
    // StrictMode and a racing listener may both ask: one user results.
    const [a, b] = await Promise.all([first.signInAnonymously(), first.signInAnonymously()]);
    expect(a.uid).toBe(b.uid);
    expect((await first.signInAnonymously()).uid).toBe(a.uid);
    expect(seen).toEqual([null, { uid: a.uid }]);
    const issued = await first.issueHookToken("laptop");

    // A later start with the same web storage: same user, its tokens still there.
    const second = createRelayBackend({ url: relay.url, storage });
    expect(await firstUser(second)).toEqual({ uid: a.uid });
    expect((await second.listHookTokens()).map((t) => t.token)).toContain(issued.token);
    expect((await second.signInAnonymously()).uid).toBe(a.uid);
  });

  it("issues, lists newest first, and revokes tokens; errors carry the relay's message", async () => {
    const backend = createRelayBackend({ url: relay.url, storage: memoryStorage() });
    await expect(backend.listHookTokens()).rejects.toMatchObject({ code: "unauthenticated" });
    await backend.signInAnonymously();
    expect(await backend.listHookTokens()).toEqual([]);

    const older = await backend.issueHookToken();
    const newer = await backend.issueHookToken("desk");
    expect(typeof newer.token).toBe("string");
    const listed = await backend.listHookTokens();
    expect(listed.map((t) => t.token)).toEqual([newer.token, older.token]);
    expect(listed[0]).toMatchObject({ name: "desk", createdAt: expect.any(Number) });

    await backend.revokeHookToken(older.token);
    expect((await backend.listHookTokens()).map((t) => t.token)).toEqual([newer.token]);

    const error = await backend.revokeHookToken("no-such-token").catch((e) => e);
    expect(error).toBeInstanceOf(BackendError);
    expect(error.code).toBe("not-found");
    expect(error.message).not.toBe("");
  });

  it("refreshes a refused ID token once and retries the call", async () => {
    let spoil = false;
    const refreshes = vi.fn();
    const backend = createRelayBackend({
      url: relay.url,
      storage: memoryStorage(),
      fetch: (input, init) => {
        const url = String(input);
        if (url.endsWith("/auth/refresh")) refreshes();
        if (spoil && url.includes("/functions/")) {
          spoil = false;
          init = { ...init, headers: { ...init?.headers, Authorization: "Bearer spoiled" } };
        }
        return fetch(input, init);
      },
    });
    const { uid } = await backend.signInAnonymously();
    spoil = true;
    expect(await backend.listHookTokens()).toEqual([]);
    expect(refreshes).toHaveBeenCalledTimes(1);
    expect(await firstUser(backend)).toEqual({ uid });
  });

  it("signs out when the relay no longer knows the stored user", async () => {
    const storage = memoryStorage();
    const key = `relay:authUser:${relay.url}`;
    storage.setItem(key, JSON.stringify({ uid: "gone", refreshToken: "forgotten" }));
    const backend = createRelayBackend({ url: relay.url, storage });
    const seen: (BackendUser | null)[] = [];
    backend.onAuthStateChanged((u) => seen.push(u));
    await expect(backend.getIdToken()).rejects.toMatchObject({ code: "unauthenticated" });
    expect(seen).toEqual([{ uid: "gone" }, null]);
    expect(storage.getItem(key)).toBeNull();
    // Signing in again gives a fresh user.
    expect((await backend.signInAnonymously()).uid).not.toBe("gone");
  });

  it("retires a refresh token moved out of web storage, so a copy left on disk ends nothing", async () => {
    const signedIn = await (await fetch(`${relay.url}/auth/anonymous`, { method: "POST" })).json();
    const storage = memoryStorage({
      [`relay:authUser:${relay.url}`]: JSON.stringify({
        uid: signedIn.uid,
        refreshToken: signedIn.refreshToken,
      }),
    });
    const inner = memorySecrets();
    const kept: string[] = [];
    const secrets = {
      ...inner,
      set: async (a: string, v: string) => (kept.push(v), inner.set(a, v)),
    };
    const backend = createRelayBackend({ url: relay.url, storage, secrets });
    await backend.getIdToken();
    // Moved in, rotated, and rotated again with the successor.
    await until(() => kept.length === 3, "the second rotation kept");
    expect(kept[0]).toBe(signedIn.refreshToken);

    // Whoever reads the old copy cannot end the account with it.
    const revoke = await fetch(`${relay.url}/auth/revoke`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ refreshToken: signedIn.refreshToken }),
    });
    expect(revoke.status).toBe(200);
    await expect(backend.getIdToken(true)).resolves.toEqual(expect.any(String));
    expect((await backend.signInAnonymously()).uid).toBe(signedIn.uid);
  });

  it("follows the newest events and reports only the ones added since the last answer", async () => {
    const backend = createRelayBackend({ url: relay.url, storage: memoryStorage() });
    const { uid } = await backend.signInAnonymously();
    const { token } = await backend.issueHookToken();
    expect((await relay.notify(token, { hook_event_name: "Stop", session_id: "s1" })).status).toBe(
      200,
    );
    await relay.notify(token, { hook_event_name: "Notification", message: "needs you" });

    const answers: HookEventsAnswer[] = [];
    const errors: BackendError[] = [];
    const end = backend.listenHookEvents(
      uid,
      (a) => answers.push(a),
      (e) => errors.push(e),
    );
    await until(() => answers.length === 1, "the first answer");
    const [first] = answers;
    expect(first.events.map((e) => e.event)).toEqual(["Notification", "Stop"]);
    expect(first.added).toEqual(first.events);
    expect(first.events[0]).toMatchObject({
      payload: { hook_event_name: "Notification", message: "needs you" },
      receivedAt: expect.any(Number),
    });

    await relay.notify(token, { session_id: "no name" });
    await until(() => answers.length === 2, "the answer after a post");
    expect(answers[1].events).toHaveLength(3);
    expect(answers[1].added.map((e) => [e.event, e.payload])).toEqual([
      ["unknown", { session_id: "no name" }],
    ]);

    end();
    await relay.notify(token, { hook_event_name: "Stop" });
    // A fresh listener sees the fourth event, the ended one never does.
    const other: HookEventsAnswer[] = [];
    const endOther = backend.listenHookEvents(
      uid,
      (a) => other.push(a),
      () => {},
    );
    await until(() => other.length === 1, "a second listener");
    endOther();
    expect(other[0].events).toHaveLength(4);
    expect(answers).toHaveLength(2);
    expect(errors).toEqual([]);
  });

  it("lists at most the newest 50 events", async () => {
    const backend = createRelayBackend({ url: relay.url, storage: memoryStorage() });
    const { uid } = await backend.signInAnonymously();
    const { token } = await backend.issueHookToken();
    for (let i = 0; i < 55; i++) {
      // Keep under the relay's per-token rate limit of 60 a minute.
      expect((await relay.notify(token, { hook_event_name: "Stop", n: i })).status).toBe(200);
    }
    const answers: HookEventsAnswer[] = [];
    const end = backend.listenHookEvents(
      uid,
      (a) => answers.push(a),
      () => {},
    );
    await until(() => answers.length > 0, "the first answer");
    end();
    expect(answers[0].events).toHaveLength(50);
    expect(answers[0].events[0].payload.n).toBe(54);
  });
});

describe.skipIf(!haveRelay)("relay backend across a relay restart", () => {
  it("reconnects the event stream and does not report old events as added again", async () => {
    let relay = await startRelay();
    try {
      const backend = createRelayBackend({
        url: relay.url,
        storage: memoryStorage(),
        retryDelayMs: 20,
      });
      const { uid } = await backend.signInAnonymously();
      const { token } = await backend.issueHookToken();
      await relay.notify(token, { hook_event_name: "Stop" });

      const answers: HookEventsAnswer[] = [];
      const errors: BackendError[] = [];
      const end = backend.listenHookEvents(
        uid,
        (a) => answers.push(a),
        (e) => errors.push(e),
      );
      await until(() => answers.length === 1, "the first answer");

      await relay.stop();
      relay = await startRelay(relay);
      await until(() => answers.length === 2, "the answer after reconnecting");
      expect(answers[1].events).toHaveLength(1);
      expect(answers[1].added).toEqual([]);

      await relay.notify(token, { hook_event_name: "SubagentStop" });
      await until(() => answers.length === 3, "a new event after reconnecting");
      expect(answers[2].added.map((e) => e.event)).toEqual(["SubagentStop"]);
      end();
      // A failed reconnect attempt, if any, was reported once, not per retry.
      expect(errors.length).toBeLessThanOrEqual(1);
    } finally {
      await relay.dispose();
    }
  });
});

describe.skipIf(!haveRelay)("relay backend when a refresh is refused", () => {
  // The page's requests carry its origin, as the web view sends them.
  const fromApp: typeof fetch = (input, init) =>
    fetch(input, { ...init, headers: { ...init?.headers, Origin: "orvella://app" } });

  it("keeps the user over a 403 from a changed origin, and starts anew only on a 401", async () => {
    let relay = await startRelay();
    try {
      const storage = memoryStorage();
      const secrets = memorySecrets();
      const key = `relay:authUser:${relay.url}`;
      const start = () => createRelayBackend({ url: relay.url, storage, secrets, fetch: fromApp });
      const { uid } = await start().signInAnonymously();
      const { token } = await start().issueHookToken("kept");
      // The refresh token is not in web storage, only the user's id.
      expect(JSON.parse(storage.getItem(key)!)).toEqual({ uid });

      // The relay comes back allowing another origin only: every call is refused.
      await relay.stop();
      relay = await startRelay(relay, ["--allow-origin", "orvella://other"]);
      const refused = start();
      const seen: (BackendUser | null)[] = [];
      refused.onAuthStateChanged((u) => seen.push(u));
      const error = await refused.getIdToken(true).catch((e) => e);
      expect(error).toMatchObject({ code: "permission-denied", message: "origin not allowed" });
      await expect(refused.listHookTokens()).rejects.toMatchObject({ code: "permission-denied" });
      expect(seen).toEqual([{ uid }]);
      expect(JSON.parse(storage.getItem(key)!)).toEqual({ uid });
      // No relay at all keeps the user as well.
      await relay.stop();
      await expect(refused.getIdToken(true)).rejects.toMatchObject({ code: "unavailable" });
      expect(seen).toEqual([{ uid }]);

      // Set right again: the same user, with its tokens.
      relay = await startRelay(relay);
      const back = start();
      expect(await firstUser(back)).toEqual({ uid });
      expect((await back.listHookTokens()).map((t) => t.token)).toEqual([token]);
      await expect(refused.getIdToken(true)).resolves.toEqual(expect.any(String));

      // The relay revokes the session: its answer is a 401, and only that signs out.
      const stored = await secrets.get(`relay-refresh-token:${relay.url}`);
      await fromApp(`${relay.url}/auth/revoke`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ refreshToken: stored }),
      });
      const revoked = start();
      const after: (BackendUser | null)[] = [];
      revoked.onAuthStateChanged((u) => after.push(u));
      await expect(revoked.getIdToken(true)).rejects.toMatchObject({ code: "unauthenticated" });
      expect(after).toEqual([{ uid }, null]);
      expect(storage.getItem(key)).toBeNull();
      expect(await secrets.get(`relay-refresh-token:${relay.url}`)).toBeNull();
      expect((await revoked.signInAnonymously()).uid).not.toBe(uid);
    } finally {
      await relay.dispose();
    }
  });
});
