import { createContext, useContext } from "react";
import { getBackend } from "./current";
import type { Backend, BackendUser } from "./types";

/** A sign-in that has not succeeded yet this run. */
export interface PendingSignIn {
  /** Why the last try failed; null while the first is still running. */
  reason: string | null;
  /** A user kept from an earlier run is held meanwhile. */
  signedIn: boolean;
}

/** What the root hands the screens: the backend in use and its signed-in user (null when going on without hooks). */
export interface BackendSession {
  backend: Backend;
  user: BackendUser | null;
  /** Set while the relay has not signed the user in this run (null: signed in, or no relay). */
  pending?: PendingSignIn | null;
}

export const BackendContext = createContext<BackendSession | null>(null);

export function useBackend(): BackendSession {
  return useContext(BackendContext) ?? { backend: getBackend(), user: null };
}
