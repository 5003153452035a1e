import { createContext, useContext } from "react";
import { getBackend } from "./current";
import type { Backend, BackendUser } from "./types";

/** What the root hands the screens: the backend in use and its signed-in user (null when going on without hooks). */
export interface BackendSession {
  backend: Backend;
  user: BackendUser | null;
}

export const BackendContext = createContext<BackendSession | null>(null);

export function useBackend(): BackendSession {
  return useContext(BackendContext) ?? { backend: getBackend(), user: null };
}
