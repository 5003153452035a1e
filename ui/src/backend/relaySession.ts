// The relay's session: an anonymous user with refreshable ID tokens, its
// refresh token in the keychain, and the callable functions over POST.

import { readItem, type KeyValueStorage } from "../store";
import { errorOf, type Post } from "./relayHttp";
import type { SecretStore } from "./secrets";
import {
  BackendError,
  NOT_SIGNED_IN_MESSAGE,
  toBackendError,
  type AccountNotice,
  type BackendUser,
} from "./types";

export interface SessionOptions {
  /** The relay's address, which names what is kept for it. */
  base: string;
  storage: () => KeyValueStorage;
  secrets: SecretStore;
  post: Post;
}

/** The signed-in user, its tokens and the account notice, with the calls made as that user. */
export interface RelaySession {
  signIn(): Promise<BackendUser>;
  getIdToken(forceRefresh?: boolean): Promise<string>;
  call(name: string, data: unknown): Promise<unknown>;
  /** The signed-in user's id now, or null. */
  uid(): string | null;
  onAuthStateChanged(fn: (user: BackendUser | null) => void): () => void;
  onAccountNotice(fn: (notice: AccountNotice) => void): () => void;
  /** Whether the user of an earlier run could not be signed in again (see AccountNotice). */
  lostAccount(): boolean;
  /** The lost account needs no more warning. */
  dismissLostAccount(): void;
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

export function createRelaySession({ base, storage, secrets, post }: SessionOptions): RelaySession {
  const storageKey = `relay:authUser:${base}`;
  const secretAccount = `relay-refresh-token:${base}`;

  // Set when the user of an earlier run could not be signed in again; kept
  // across starts until the user issues a token or dismisses it.
  const lostKey = `relay:lostUser:${base}`;
  let notice: AccountNotice = {
    keptInFile: false,
    file: null,
    notKept: null,
    lost: readItem(storage(), lostKey) !== null,
  };
  const noticeListeners = new Set<(n: AccountNotice) => void>();
  function setNotice(change: Partial<AccountNotice>) {
    const next = { ...notice, ...change };
    if (
      next.keptInFile === notice.keptInFile &&
      next.file === notice.file &&
      next.setAside === notice.setAside &&
      next.notKept === notice.notKept &&
      next.lost === notice.lost
    )
      return;
    notice = next;
    for (const l of [...noticeListeners]) l(notice);
  }
  const notePlace = () => {
    if (secrets.place) {
      const keptInFile = secrets.place() === "file";
      setNotice({ keptInFile, file: keptInFile ? (secrets.file?.() ?? null) : null });
    }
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

  /**
   * Keeps a refresh token in the keychain; false when it could not be stored.
   * `only`: no other token of the account is stored (a new sign-in), so the
   * account is lost with the run if this one is not kept, and the user is
   * told. A rotated token that is not kept loses nothing: the one stored
   * stays good until its successor is first used.
   */
  function keep(refreshToken: string, only: boolean): Promise<boolean> {
    const run = keeping.then(async () => {
      try {
        await secrets.set(secretAccount, refreshToken);
        notePlace();
        const aside = secrets.setAside?.() ?? null;
        if (aside) setNotice({ setAside: aside });
        setNotice({ notKept: null });
        return true;
      } catch (err) {
        console.warn("[relay] could not keep the refresh token in the keychain:", err);
        if (only) setNotice({ notKept: toBackendError(err).message });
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

  const signIn = single(async (): Promise<BackendUser> => {
    await loaded;
    if (session) return { uid: session.uid };
    const answer = await post("/auth/anonymous", {});
    if (answer.status !== 200) throw errorOf(answer);
    const auth = readAuth(answer.json);
    setSession(auth);
    // Kept in the background: a keychain that first asks to be unlocked must
    // not hold up the sign-in. Unkept, the user lasts for this run only.
    void keep(auth.refreshToken, true);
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
        void keep(auth.refreshToken, false).then((stored) => {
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

  return {
    signIn,
    getIdToken,
    call,
    uid: () => session?.uid ?? null,
    onAuthStateChanged(fn) {
      const listener = { fn, delivered: false };
      authListeners.add(listener);
      void loaded.then(() => {
        if (!listener.delivered) deliver(listener);
      });
      return () => void authListeners.delete(listener);
    },
    onAccountNotice(fn) {
      noticeListeners.add(fn);
      let live = true;
      queueMicrotask(() => live && noticeListeners.has(fn) && fn(notice));
      return () => {
        live = false;
        noticeListeners.delete(fn);
      };
    },
    lostAccount: () => notice.lost,
    dismissLostAccount: () => markLost(false),
  };
}
