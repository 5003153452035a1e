// The backend this build talks to, chosen by the compiled-in client settings.

import { createFirebaseBackend } from "./firebase";
import { createNoBackend } from "./none";
import { createRelayBackend } from "./relay";
import type { Backend } from "./types";

export type BackendSettings = Partial<typeof __PLOVRIN_BACKEND__>;

export function createBackend(settings: BackendSettings): Backend {
  const firebaseConfig = settings.backendConfig ?? {};
  if (settings.kind === "relay" && settings.relayUrl) {
    return createRelayBackend({ url: settings.relayUrl });
  }
  if (settings.kind === "firebase" && firebaseConfig.apiKey && firebaseConfig.projectId) {
    return createFirebaseBackend({
      config: firebaseConfig,
      region: settings.hookFunctionsRegion || "us-central1",
    });
  }
  return createNoBackend();
}

const compiledIn: BackendSettings =
  typeof __PLOVRIN_BACKEND__ === "undefined" ? { kind: "none" } : __PLOVRIN_BACKEND__;

let current: Backend = createBackend(compiledIn);

/** Replaces the backend (tests, or a screen-level stand-in). */
export function setBackend(next: Backend): void {
  current = next;
}

export function getBackend(): Backend {
  return current;
}

/** The address the hooks snippet posts to. */
export const notifyHookUrl = compiledIn.notifyHookUrl ?? "";

export { createFirebaseBackend } from "./firebase";
export { mapEventsSnapshot, mapFirebaseError } from "./firebaseMapping";
export { addedTracker, toHookEvent, toHookTokens, toMillis } from "./hookEvents";
export { createNoBackend } from "./none";
export { createRelayBackend, type RelayOptions } from "./relay";
export {
  BackendError,
  NO_RELAY_MESSAGE,
  NOT_SIGNED_IN_MESSAGE,
  toBackendError,
  type Backend,
  type BackendUser,
  type HookEvent,
  type HookEventsAnswer,
  type HookToken,
  type IssuedHookToken,
  type TokenTime,
  type Unsubscribe,
} from "./types";
