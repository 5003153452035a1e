// The backend of this build, chosen once from the compiled-in client settings.

import { createBackend, type BackendSettings } from "./select";
import type { Backend } from "./types";

export const compiledIn: BackendSettings =
  typeof __PLOVRIN_BACKEND__ === "undefined" ? { kind: "none" } : __PLOVRIN_BACKEND__;

let current: Backend | null = null;

export function getBackend(): Backend {
  return (current ??= createBackend(compiledIn));
}

/** Replaces the backend (tests, or a stand-in). */
export function setBackend(next: Backend): void {
  current = next;
}

/** The address the hooks snippet's command posts to. */
export const notifyHookUrl = compiledIn.notifyHookUrl ?? "";
