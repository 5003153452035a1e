import { BackendError, NO_RELAY_MESSAGE, type Backend } from "./types";

const unavailable = () => Promise.reject(new BackendError("not-configured", NO_RELAY_MESSAGE));

/** A build without a relay: nobody signs in and every hook call says so. */
export function createNoBackend(): Backend {
  return {
    kind: "none",
    configured: false,
    onAuthStateChanged(listener) {
      let live = true;
      queueMicrotask(() => live && listener(null));
      return () => {
        live = false;
      };
    },
    signInAnonymously: unavailable,
    getIdToken: unavailable,
    listHookTokens: unavailable,
    issueHookToken: unavailable,
    revokeHookToken: unavailable,
    listenHookEvents(_uid, _onAnswer, onError) {
      let live = true;
      queueMicrotask(() => live && onError(new BackendError("not-configured", NO_RELAY_MESSAGE)));
      return () => {
        live = false;
      };
    },
  };
}
