import { createFirebaseBackend } from "./firebase";
import { createNoBackend } from "./none";
import { createRelayBackend } from "./relay";
import type { Backend } from "./types";

export type BackendSettings = Partial<typeof __PLOVRIN_BACKEND__>;

/** The backend that client settings name; without a usable address or project, none. */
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
