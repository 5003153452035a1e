// The self-hosted relay: anonymous users with refreshable ID tokens, callable
// functions over POST, and the user's newest events as a Server-Sent-Events
// stream read through fetch (EventSource cannot send the Authorization header).

import { readItem, webStorage, type KeyValueStorage } from "../store";
import { addedTracker, hookTokenFunctions, toHookEvent } from "./hookEvents";
import { defaultSecrets, type SecretStore } from "./secrets";
import { sseReader } from "./sse";
import {
  BackendError,
  normalizeCode,
  NOT_SIGNED_IN_MESSAGE,
  toBackendError,
  type AccountNotice,
  type Backend,
  type BackendUser,
  type HookEvent,
} from "./types";

export interface RelayOptions {
  url: string;
  /** Where the signed-in user's id is kept across starts (web storage by default). */
  storage?: KeyValueStorage;
  /** Where its refresh token is kept (the keychain by default). */
  secrets?: SecretStore;
  fetch?: typeof fetch;
  /** First wait before the event stream reconnects; doubles up to 30 s. */
  retryDelayMs?: number;
  /** A stream silent this long (keep-alives come every 15 s) is reopened. */
  idleTimeoutMs?: number;
  /** Limit for each non-stream request, so a dead relay cannot hang sign-in. */
  requestTimeoutMs?: number;
}

interface Session {
  uid: string;
  /** Read from the keychain when first needed. */
  refreshToken?: string;
  idToken?: string;
  refreshAt?: number;
  /**
   * The refresh token came out of web storage, where a copy may stay on disk
   * (the web view's write-ahead log): it is retired by a second rotation as
   * soon as its successor is kept, so that copy can end nothing.
   */
  retireMoved?: boolean;
}

interface Auth {
  uid: string;
  idToken: string;
  refreshToken: string;
  refreshAt: number;
}

interface Answer {
  status: number;
  json: unknown;
}

const MAX_RETRY_MS = 30_000;
const LIST_LIMIT = 50;

const STATUS_CODES: Record<number, string> = {
  400: "invalid-argument",
  401: "unauthenticated",
  403: "permission-denied",
  404: "not-found",
  413: "invalid-argument",
  429: "resource-exhausted",
  503: "unavailable",
};

function errorOf({ status, json }: Answer): BackendError {
  const error = (json as { error?: { status?: unknown; message?: unknown } } | null)?.error;
  const code = error?.status ? normalizeCode(error.status) : (STATUS_CODES[status] ?? "internal");
  const message =
    typeof error?.message === "string" && error.message !== ""
      ? error.message
      : `Relay request failed (HTTP ${status})`;
  return new BackendError(code, message);
}

function readAuth(json: unknown): Auth {
  const a = (json ?? {}) as Record<string, unknown>;
  if (
    typeof a.uid !== "string" ||
    typeof a.idToken !== "string" ||
    typeof a.refreshToken !== "string"
  ) {
    throw new BackendError("internal", "Malformed sign-in answer from the relay");
  }
  const expiresIn = typeof a.expiresIn === "number" && a.expiresIn > 0 ? a.expiresIn : 3600;
  // Refresh a minute early (half the lifetime for short-lived tokens).
  const refreshAt = Date.now() + expiresIn * 1000 - Math.min(60_000, expiresIn * 500);
  return { uid: a.uid, idToken: a.idToken, refreshToken: a.refreshToken, refreshAt };
}

/** Shares one run of fn among the callers that ask while it is in flight. */
function single<T>(fn: () => Promise<T>): () => Promise<T> {
  let running: Promise<T> | null = null;
  return () =>
    (running ??= fn().finally(() => {
      running = null;
    }));
}

export function createRelayBackend(options: RelayOptions): Backend {
  const base = options.url.replace(/\/+$/, "");
  const storageKey = `relay:authUser:${base}`;
  const storage = () => options.storage ?? webStorage();
  const doFetch: typeof fetch = options.fetch ?? ((input, init) => fetch(input, init));
  const requestTimeout = options.requestTimeoutMs ?? 15_000;
  const firstRetry = options.retryDelayMs ?? 1000;
  const idleTimeout = options.idleTimeoutMs ?? 45_000;

  const secrets = options.secrets ?? defaultSecrets();
  const secretAccount = `relay-refresh-token:${base}`;

  // Set when the user of an earlier run could not be signed in again; kept
  // across starts until the user issues a token or dismisses it.
  const lostKey = `relay:lostUser:${base}`;
  let notice: AccountNotice = {
    keptInFile: false,
    notKept: null,
    lost: readItem(storage(), lostKey) !== null,
  };
  const noticeListeners = new Set<(n: AccountNotice) => void>();
  function setNotice(change: Partial<AccountNotice>) {
    const next = { ...notice, ...change };
    if (
      next.keptInFile === notice.keptInFile &&
      next.notKept === notice.notKept &&
      next.lost === notice.lost
    )
      return;
    notice = next;
    for (const l of [...noticeListeners]) l(notice);
  }
  const notePlace = () => {
    if (secrets.place) setNotice({ keptInFile: secrets.place() === "file" });
  };
  function markLost(lost: boolean, uid?: string) {
    try {
      if (lost) storage().setItem(lostKey, uid ?? "");
      else storage().removeItem(lostKey);
    } catch (err) {
      console.warn("[relay] could not keep the account notice:", err);
    }
    setNotice({ lost });
  }

  let session: Session | null = null;
  const authListeners = new Set<{ fn: (u: BackendUser | null) => void; delivered: boolean }>();
  const loaded = loadSession().then((s) => {
    session = s;
  });

  function writeUid(uid: string | null) {
    try {
      if (uid) storage().setItem(storageKey, JSON.stringify({ uid }));
      else storage().removeItem(storageKey);
    } catch (err) {
      // Still signed in for this run; the next start signs in anew.
      console.warn("[relay] could not keep the signed-in user:", err);
    }
  }

  async function loadSession(): Promise<Session | null> {
    let raw: { uid?: unknown; refreshToken?: unknown } | null = null;
    try {
      raw = JSON.parse(readItem(storage(), storageKey) ?? "null");
    } catch {
      // An unreadable entry is no user.
    }
    if (typeof raw?.uid !== "string") return null;
    const uid = raw.uid;
    if (typeof raw.refreshToken !== "string") return { uid };
    // Kept in web storage by earlier versions: moved into the keychain, and
    // out of web storage once it is there.
    try {
      await secrets.set(secretAccount, raw.refreshToken);
      writeUid(uid);
    } catch (err) {
      console.warn("[relay] could not move the refresh token into the keychain:", err);
    }
    return { uid, refreshToken: raw.refreshToken, retireMoved: true };
  }

  async function storedRefreshToken(current: Session): Promise<string> {
    if (current.refreshToken) return current.refreshToken;
    let token: string | null;
    try {
      token = await secrets.get(secretAccount);
    } catch (err) {
      // The user is still there: it waits for the keychain, it is not signed out.
      throw new BackendError(
        "unavailable",
        `The keychain could not be read: ${toBackendError(err).message}`,
      );
    }
    if (session !== current) throw new BackendError("unauthenticated", NOT_SIGNED_IN_MESSAGE);
    if (token === null) {
      // Nothing left to sign in with: the next sign-in makes a new user, and
      // the user is told that the tokens on the servers stopped working.
      markLost(true, current.uid);
      setSession(null);
      throw new BackendError("unauthenticated", NOT_SIGNED_IN_MESSAGE);
    }
    notePlace();
    current.refreshToken = token;
    return token;
  }

  function setSession(next: Session | null) {
    const changed = next?.uid !== session?.uid;
    session = next;
    if (!changed) return;
    writeUid(next?.uid ?? null);
    if (!next) void secrets.delete(secretAccount).catch(() => {});
    for (const l of [...authListeners]) deliver(l);
  }

  // Keychain writes run one after another, so the newest token is the one
  // that stays, however long each write takes.
  let keeping: Promise<unknown> = Promise.resolve();

  /** Keeps a refresh token in the keychain; false when it could not be stored. */
  function keep(refreshToken: string): Promise<boolean> {
    const run = keeping.then(async () => {
      try {
        await secrets.set(secretAccount, refreshToken);
        notePlace();
        setNotice({ notKept: null });
        return true;
      } catch (err) {
        console.warn("[relay] could not keep the refresh token in the keychain:", err);
        setNotice({ notKept: toBackendError(err).message });
        return false;
      }
    });
    keeping = run;
    return run;
  }

  function deliver(listener: { fn: (u: BackendUser | null) => void; delivered: boolean }) {
    if (!authListeners.has(listener)) return;
    listener.delivered = true;
    listener.fn(session ? { uid: session.uid } : null);
  }

  async function post(path: string, body: unknown, token?: string): Promise<Answer> {
    const headers: Record<string, string> = { "Content-Type": "application/json" };
    if (token) headers.Authorization = `Bearer ${token}`;
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), requestTimeout);
    try {
      const res = await doFetch(base + path, {
        method: "POST",
        headers,
        body: JSON.stringify(body),
        signal: controller.signal,
      });
      let json: unknown = null;
      try {
        json = await res.json();
      } catch {
        // A body that is not JSON leaves only the status to go by.
      }
      return { status: res.status, json };
    } catch (err) {
      const cause = controller.signal.aborted ? "timed out" : toBackendError(err).message;
      throw new BackendError("unavailable", `Notification relay unreachable: ${cause}`);
    } finally {
      clearTimeout(timer);
    }
  }

  const signIn = single(async (): Promise<BackendUser> => {
    await loaded;
    if (session) return { uid: session.uid };
    const answer = await post("/auth/anonymous", {});
    if (answer.status !== 200) throw errorOf(answer);
    const auth = readAuth(answer.json);
    setSession(auth);
    // Kept in the background: a keychain that first asks to be unlocked must
    // not hold up the sign-in. Unkept, the user lasts for this run only.
    void keep(auth.refreshToken);
    return { uid: auth.uid };
  });

  const refresh = single(async (): Promise<string> => {
    await loaded;
    const current = session;
    if (!current) throw new BackendError("unauthenticated", NOT_SIGNED_IN_MESSAGE);
    const presented = await storedRefreshToken(current);
    // Unreachable: the user stays, the caller tries again later.
    const answer = await post("/auth/refresh", { refreshToken: presented });
    if (session !== current) throw new BackendError("unauthenticated", NOT_SIGNED_IN_MESSAGE);
    if (answer.status === 200) {
      const auth = readAuth(answer.json);
      // Each refresh hands out a new refresh token. Until it is in the
      // keychain the presented one stays in use: the relay keeps it good
      // until its successor is first used, so nothing is lost either way.
      const next: Session = { ...auth, refreshToken: presented, retireMoved: current.retireMoved };
      setSession(next);
      if (auth.refreshToken !== presented) {
        void keep(auth.refreshToken).then((stored) => {
          if (!stored || session !== next) return;
          next.refreshToken = auth.refreshToken;
          if (next.retireMoved) {
            // Using the successor retires the moved token on the relay.
            next.retireMoved = false;
            refresh().catch((err) =>
              console.warn("[relay] could not retire the moved token:", err),
            );
          }
        });
      }
      return auth.idToken;
    }
    if (answer.status === 401) {
      // The relay says this user or its refresh token is unknown or revoked:
      // sign out, so a new sign-in follows, and say so.
      markLost(true, current.uid);
      setSession(null);
      throw new BackendError("unauthenticated", errorOf(answer).message);
    }
    // Anything else (403 from an origin the relay does not allow now, a
    // server error) says nothing about the user: it is kept.
    throw errorOf(answer);
  });

  async function getIdToken(forceRefresh = false): Promise<string> {
    await loaded;
    if (!session) throw new BackendError("unauthenticated", NOT_SIGNED_IN_MESSAGE);
    const { idToken, refreshAt = 0 } = session;
    if (!forceRefresh && idToken && Date.now() < refreshAt) return idToken;
    return refresh();
  }

  async function call(name: string, data: unknown): Promise<unknown> {
    const path = `/functions/${encodeURIComponent(name)}`;
    let answer = await post(path, { data }, await getIdToken());
    if (answer.status === 401) answer = await post(path, { data }, await getIdToken(true));
    if (answer.status !== 200) throw errorOf(answer);
    return (answer.json as { result?: unknown } | null)?.result ?? null;
  }

  function listenHookEvents(
    uid: string,
    onAnswer: (answer: { events: HookEvent[]; added: HookEvent[] }) => void,
    onError: (error: BackendError) => void,
  ) {
    let active = true;
    let controller: AbortController | null = null;
    let wake: (() => void) | null = null;
    let failing = false;
    const track = addedTracker();

    // One warning per run of failures, not one per reconnect attempt.
    const fail = (err: unknown) => {
      if (!active || failing) return;
      failing = true;
      onError(toBackendError(err));
    };

    const pause = (ms: number) =>
      new Promise<void>((resolve) => {
        const timer = setTimeout(resolve, ms);
        wake = () => {
          clearTimeout(timer);
          resolve();
        };
      });

    function snapshot(data: string) {
      let list: unknown;
      try {
        list = (JSON.parse(data) as { events?: unknown }).events;
      } catch {
        list = undefined;
      }
      if (!Array.isArray(list)) {
        fail(new BackendError("internal", "Malformed event snapshot from the relay"));
        return;
      }
      const events = list
        .filter((e) => typeof (e as { id?: unknown })?.id === "string")
        .slice(0, LIST_LIMIT)
        .map((e) => toHookEvent((e as { id: string }).id, e));
      failing = false;
      try {
        onAnswer(track(events));
      } catch (err) {
        console.error("[relay] events listener failed:", err);
      }
    }

    async function read(body: ReadableStream<Uint8Array>, abort: AbortController) {
      const reader = body.getReader();
      const decoder = new TextDecoder();
      const parse = sseReader();
      let idle: ReturnType<typeof setTimeout> | undefined;
      const watch = () => {
        clearTimeout(idle);
        idle = setTimeout(() => abort.abort(), idleTimeout);
      };
      try {
        watch();
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          watch();
          for (const ev of parse(decoder.decode(value, { stream: true }))) {
            if (ev.event === "snapshot") snapshot(ev.data);
          }
        }
      } finally {
        clearTimeout(idle);
      }
    }

    async function run() {
      let delay = firstRetry;
      let forceRefresh = false;
      while (active) {
        if (!session || session.uid !== uid) {
          fail(new BackendError("permission-denied", NOT_SIGNED_IN_MESSAGE));
          return;
        }
        let opened = false;
        try {
          const token = await getIdToken(forceRefresh);
          const abort = (controller = new AbortController());
          if (!active) return;
          const res = await doFetch(`${base}/events/stream`, {
            headers: { Authorization: `Bearer ${token}`, Accept: "text/event-stream" },
            signal: abort.signal,
          });
          if (res.status === 401 && !forceRefresh) {
            forceRefresh = true;
            await res.body?.cancel();
            continue;
          }
          forceRefresh = false;
          if (!res.ok || !res.body) {
            let json: unknown = null;
            try {
              json = await res.json();
            } catch {
              // Status only.
            }
            throw errorOf({ status: res.status, json });
          }
          opened = true;
          delay = firstRetry;
          await read(res.body, abort);
        } catch (err) {
          if (!active) return;
          if (!opened || !(err instanceof Error && err.name === "AbortError")) fail(err);
        }
        if (!active) return;
        await pause(delay);
        delay = Math.min(delay * 2, MAX_RETRY_MS);
      }
    }

    void run();
    return () => {
      active = false;
      controller?.abort();
      wake?.();
    };
  }

  const tokenFunctions = hookTokenFunctions(call, {}, " from the relay");

  return {
    kind: "relay",
    configured: true,
    onAccountNotice(fn) {
      noticeListeners.add(fn);
      let live = true;
      queueMicrotask(() => live && noticeListeners.has(fn) && fn(notice));
      return () => {
        live = false;
        noticeListeners.delete(fn);
      };
    },
    dismissLostAccount: () => markLost(false),
    onAuthStateChanged(fn) {
      const listener = { fn, delivered: false };
      authListeners.add(listener);
      void loaded.then(() => {
        if (!listener.delivered) deliver(listener);
      });
      return () => void authListeners.delete(listener);
    },
    signInAnonymously: signIn,
    getIdToken,
    ...tokenFunctions,
    async issueHookToken(name?: string) {
      const issued = await tokenFunctions.issueHookToken(name);
      // New tokens for the new account: the old ones need no more warning.
      if (notice.lost) markLost(false);
      return issued;
    },
    listenHookEvents,
  };
}
