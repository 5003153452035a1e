import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  BackendContext,
  getBackend,
  toBackendError,
  type Backend,
  type BackendUser,
} from "../backend";
import { readItem, webStorage, type KeyValueStorage } from "../store";
import { AppRoutes } from "./routes";

const reasonOf = (err: unknown) => (err instanceof Error ? err.message : String(err));

// The longest the window shows "Loading..." for the relay: past it the
// workspace must not wait on a relay that is down or does not answer.
export const LOADING_LIMIT_MS = 3000;
// Sign-in is tried again by itself, waiting longer each time.
const FIRST_RETRY_MS = 1000;
const MAX_RETRY_MS = 30_000;

/**
 * Kept while the relay stays unreachable after the user chose to go on
 * without hooks, so later starts go straight to the workspace; removed once
 * a sign-in succeeds.
 */
export const WITHOUT_HOOKS_KEY = "hooks:withoutRelay";

function remembered(storage: KeyValueStorage): boolean {
  return readItem(storage, WITHOUT_HOOKS_KEY) === "1";
}

function remember(storage: KeyValueStorage, on: boolean) {
  try {
    if (on) storage.setItem(WITHOUT_HOOKS_KEY, "1");
    else storage.removeItem(WITHOUT_HOOKS_KEY);
  } catch (err) {
    console.warn("[auth] could not keep the choice to go on without hooks:", err);
  }
}

/**
 * Shows the routes once the backend reports a user, whether signed in now or
 * kept from an earlier run (whose ID token is then fetched in the
 * background), or without one when the relay cannot be reached: after a
 * failure, or once LOADING_LIMIT_MS has passed, a first start offers a retry
 * and a way on without hooks, and keeps signing in in the background either
 * way. A user signed in later reaches the screens (and the hook
 * notifications resume).
 */
export function AppRoot({
  backend = getBackend(),
  storage: givenStorage,
}: {
  backend?: Backend;
  storage?: KeyValueStorage;
}) {
  const storage = useMemo(() => givenStorage ?? webStorage(), [givenStorage]);
  // Once held, a user stays held for the life of the page.
  const [user, setUser] = useState<BackendUser | null>(null);
  const [goneOn, setGoneOn] = useState(() => backend.configured && remembered(storage));
  const [failure, setFailure] = useState<{ reason: string; count: number } | null>(null);
  // Whether the held user's ID token came this run: a user restored from an
  // earlier run is shown at once, and signed in (refreshed) in the background.
  const [verified, setVerified] = useState(false);
  const [waitedOut, setWaitedOut] = useState(false);
  const [attempt, setAttempt] = useState(0);
  // StrictMode runs effects twice; one anonymous sign-in at a time.
  const signingIn = useRef(false);

  useEffect(() => {
    if (!backend.configured) return;
    let live = true;
    const failed = (what: string) => (err: unknown) => {
      console.error(`[auth] ${what} failed:`, err);
      if (live) setFailure((f) => ({ reason: reasonOf(err), count: (f?.count ?? 0) + 1 }));
    };
    const unsubscribe = backend.onAuthStateChanged((reported) => {
      if (!live) return;
      if (reported) {
        // The account is there without the network (the backend keeps it
        // across runs): the workspace need not wait for the relay.
        setUser(reported);
        backend.getIdToken().then(
          () => {
            if (!live) return;
            setVerified(true);
            setFailure(null);
            remember(storage, false);
          },
          (err) => {
            // A user the backend no longer knows is signed out, and the
            // listener's next report starts a fresh sign-in: not a failure.
            if (toBackendError(err).code === "unauthenticated") {
              console.warn("[auth] stored user refused; signing in anew");
            } else {
              failed("ID token fetch")(err);
            }
          },
        );
      } else if (!signingIn.current) {
        signingIn.current = true;
        // Success comes back through the listener as a signed-in user.
        backend
          .signInAnonymously()
          .catch(failed("anonymous sign-in"))
          .finally(() => {
            signingIn.current = false;
          });
      }
    });
    return () => {
      live = false;
      unsubscribe();
    };
  }, [backend, attempt, storage]);

  // "Loading..." lasts at most LOADING_LIMIT_MS (counted again on Retry).
  useEffect(() => {
    if (!backend.configured || waitedOut) return;
    const timer = setTimeout(() => setWaitedOut(true), LOADING_LIMIT_MS);
    return () => clearTimeout(timer);
  }, [backend, waitedOut]);

  // Each failure is retried with backoff, on the failure screen and in the
  // workspace alike, until a user is held and signed in.
  const retries = useRef(0);
  useEffect(() => {
    if (!failure || verified) {
      retries.current = 0;
      return;
    }
    const delay = Math.min(FIRST_RETRY_MS * 2 ** retries.current, MAX_RETRY_MS);
    retries.current += 1;
    const timer = setTimeout(() => setAttempt((n) => n + 1), delay);
    return () => clearTimeout(timer);
  }, [failure, verified]);

  const retry = useCallback(() => {
    setFailure(null);
    setWaitedOut(false);
    setAttempt((n) => n + 1);
  }, []);
  const goOn = useCallback(() => {
    remember(storage, true);
    setGoneOn(true);
  }, [storage]);

  // What the hooks screen says is pending: the sign-in of a held user, and
  // why it has not succeeded yet.
  const pending = useMemo(
    () =>
      backend.configured && !verified
        ? { reason: failure?.reason ?? null, signedIn: user !== null }
        : null,
    [backend, verified, failure, user],
  );
  const session = useMemo(() => ({ backend, user, pending }), [backend, user, pending]);

  if (!backend.configured || user || goneOn) {
    return (
      <BackendContext.Provider value={session}>
        <AppRoutes />
      </BackendContext.Provider>
    );
  }
  if (!failure && !waitedOut) {
    return (
      <div className="fixed inset-0 flex items-center justify-center bg-[#0a0a0a] text-xs text-gray-500">
        Loading...
      </div>
    );
  }
  const reason =
    failure?.reason ??
    `The notification relay did not answer within ${LOADING_LIMIT_MS / 1000} seconds.`;
  return (
    <div className="fixed inset-0 flex flex-col items-center justify-center gap-3 bg-[#0a0a0a] text-sm text-gray-400">
      <p>Could not sign in to the notification relay.</p>
      <p className="max-w-md text-center text-xs text-gray-600">{reason}</p>
      <p className="max-w-md text-center text-xs text-gray-500">
        The workspace works without it. Orvella keeps trying in the background, and hook
        notifications resume as soon as the relay answers.
      </p>
      <div className="flex gap-2">
        <button className="rounded bg-gray-800 px-3 py-1 text-gray-200" onClick={retry}>
          Retry
        </button>
        <button className="rounded px-3 py-1 text-gray-400 hover:text-gray-200" onClick={goOn}>
          Continue without hooks
        </button>
      </div>
    </div>
  );
}
