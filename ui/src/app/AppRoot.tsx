import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  BackendContext,
  getBackend,
  toBackendError,
  type Backend,
  type BackendUser,
} from "../backend";
import { AppRoutes } from "./routes";

type RootState =
  | { phase: "loading" }
  | { phase: "failed"; reason: string }
  // user null: no relay configured, or the user went on without hooks.
  | { phase: "ready"; user: BackendUser | null };

const reasonOf = (err: unknown) => (err instanceof Error ? err.message : String(err));

// After a failure the root tries again by itself, waiting longer each time.
const FIRST_RETRY_MS = 1000;
const MAX_RETRY_MS = 30_000;

/**
 * Shows the routes once the backend reports a signed-in user. A relay that
 * cannot be reached must not lock the user out of the workspace: after a
 * failure the root offers a retry and a way on without hooks.
 */
export function AppRoot({ backend = getBackend() }: { backend?: Backend }) {
  const [state, setState] = useState<RootState>(() =>
    backend.configured ? { phase: "loading" } : { phase: "ready", user: null },
  );
  const [attempt, setAttempt] = useState(0);
  // StrictMode runs effects twice; one anonymous sign-in at a time.
  const signingIn = useRef(false);

  useEffect(() => {
    if (!backend.configured) return;
    let live = true;
    const failed = (what: string) => (err: unknown) => {
      console.error(`[auth] ${what} failed:`, err);
      if (live)
        setState((s) => (s.phase === "ready" ? s : { phase: "failed", reason: reasonOf(err) }));
    };
    const unsubscribe = backend.onAuthStateChanged((user) => {
      if (!live) return;
      if (user) {
        backend.getIdToken().then(
          () => {
            // Once held, a user stays held for the life of the page.
            if (live)
              setState((s) => (s.phase === "ready" && s.user ? s : { phase: "ready", user }));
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
  }, [backend, attempt]);

  // A refused refresh (a relay restarted with other settings, a server
  // error) keeps the user: the root keeps trying, with backoff, while it
  // offers the way on without hooks.
  const failures = useRef(0);
  useEffect(() => {
    if (state.phase !== "failed") {
      if (state.phase === "ready") failures.current = 0;
      return;
    }
    const delay = Math.min(FIRST_RETRY_MS * 2 ** failures.current, MAX_RETRY_MS);
    failures.current += 1;
    const timer = setTimeout(() => setAttempt((n) => n + 1), delay);
    return () => clearTimeout(timer);
  }, [state]);

  const retry = useCallback(() => {
    setState({ phase: "loading" });
    setAttempt((n) => n + 1);
  }, []);
  const goOn = useCallback(() => setState({ phase: "ready", user: null }), []);

  const user = state.phase === "ready" ? state.user : null;
  const session = useMemo(() => ({ backend, user }), [backend, user]);

  if (state.phase === "ready") {
    return (
      <BackendContext.Provider value={session}>
        <AppRoutes />
      </BackendContext.Provider>
    );
  }
  if (state.phase === "loading") {
    return (
      <div className="fixed inset-0 flex items-center justify-center bg-[#0a0a0a] text-xs text-gray-500">
        Loading...
      </div>
    );
  }
  return (
    <div className="fixed inset-0 flex flex-col items-center justify-center gap-3 bg-[#0a0a0a] text-sm text-gray-400">
      <p>Could not sign in to the notification relay.</p>
      <p className="max-w-md text-center text-xs text-gray-600">{state.reason}</p>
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
