// The backend this build talks to, chosen by the compiled-in client settings.

export { compiledIn, getBackend, notifyHookUrl, setBackend } from "./current";
export { createBackend, type BackendSettings } from "./select";
export { createFirebaseBackend } from "./firebase";
export { mapEventsSnapshot, mapFirebaseError } from "./firebaseMapping";
export { addedTracker, toHookEvent, toHookTokens, toMillis } from "./hookEvents";
export { createNoBackend } from "./none";
export { createRelayBackend, type RelayOptions } from "./relay";
export {
  accountSecrets,
  keychainSecrets,
  memorySecrets,
  type SecretPlace,
  type SecretStore,
} from "./secrets";
export {
  BackendError,
  NO_RELAY_MESSAGE,
  NOT_SIGNED_IN_MESSAGE,
  toBackendError,
  type AccountNotice,
  type Backend,
  type BackendUser,
  type HookEvent,
  type HookEventsAnswer,
  type HookToken,
  type IssuedHookToken,
  type TokenTime,
  type Unsubscribe,
} from "./types";
export { BackendContext, useBackend, type BackendSession, type PendingSignIn } from "./context";
