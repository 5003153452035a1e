// The hosted hook relay as the interface sees it: sign-in, the callable
// functions and the live list of the user's newest hook events. Each
// implementation (Firebase, the self-hosted relay, none) fits this one shape.

export interface BackendUser {
  uid: string;
}

export type Unsubscribe = () => void;

/** A hook event as stored for the user. */
export interface HookEvent {
  id: string;
  /** The hook's name, or "unknown" when the stored value is not text. */
  event: string;
  payload: Record<string, unknown>;
  /** Milliseconds since the Unix epoch, or null. */
  receivedAt: number | null;
}

/** One answer of the events listener: the newest 50, and those added since the previous answer. */
export interface HookEventsAnswer {
  events: HookEvent[];
  /** Every listed event on the first answer; later, only those new to the list. */
  added: HookEvent[];
}

/** Milliseconds since the Unix epoch or date-time text; either may be absent. */
export type TokenTime = number | string | null;

export interface HookToken {
  token: string;
  name: string;
  createdAt?: TokenTime;
  lastUsedAt?: TokenTime;
}

export interface IssuedHookToken {
  token: string;
  name?: string;
  createdAt?: TokenTime;
}

/** What the user must be told about the hook account. */
export interface AccountNotice {
  /** Kept in a private file of the user's: the desktop has no keychain. */
  keptInFile: boolean;
  /** That file's path, when the host named it. */
  file?: string | null;
  /** The host put an unreadable file aside when it kept the account: what it said. */
  setAside?: string | null;
  /**
   * Why the account could not be kept at all (no refresh token of it is
   * stored): it lasts until the application quits.
   */
  notKept: string | null;
  /**
   * The account of an earlier run is gone (its refresh token was lost or
   * refused): the hook tokens pasted on servers post to a user that is no
   * longer followed, and new ones must be issued.
   */
  lost: boolean;
}

export interface Backend {
  readonly kind: "firebase" | "relay" | "none";
  /** False when the build carries no relay: hook features are unavailable. */
  readonly configured: boolean;
  /** Reports the signed-in user, or null, soon after the call and on every change. */
  onAuthStateChanged(listener: (user: BackendUser | null) => void): Unsubscribe;
  /** Signs in anonymously; reuses the signed-in user. */
  signInAnonymously(): Promise<BackendUser>;
  /** The current user's ID token, refreshed when it is about to expire. */
  getIdToken(forceRefresh?: boolean): Promise<string>;
  listHookTokens(): Promise<HookToken[]>;
  issueHookToken(name?: string): Promise<IssuedHookToken>;
  revokeHookToken(token: string): Promise<void>;
  /** Reports the account notice soon after the call and on every change (backends that keep an account). */
  onAccountNotice?(listener: (notice: AccountNotice) => void): Unsubscribe;
  /** Forgets that an earlier account was lost (issuing a token does so too). */
  dismissLostAccount?(): void;
  /** Follows the user's newest 50 hook events, newest first. */
  listenHookEvents(
    uid: string,
    onAnswer: (answer: HookEventsAnswer) => void,
    onError: (error: BackendError) => void,
  ): Unsubscribe;
}

/**
 * A failed backend call. `code` is the lower-case status ("unauthenticated",
 * "not-found", "unavailable", "not-configured"...); `message` is for the user.
 */
export class BackendError extends Error {
  readonly code: string;
  constructor(code: string, message: string) {
    super(message);
    this.name = "BackendError";
    this.code = code;
  }
}

export const NO_RELAY_MESSAGE = "No notification relay is configured";
export const NOT_SIGNED_IN_MESSAGE = "Not signed in to the notification relay";

/** "INVALID_ARGUMENT", "functions/invalid-argument" -> "invalid-argument". */
export function normalizeCode(code: unknown): string {
  if (typeof code !== "string" || code === "") return "unknown";
  return code
    .replace(/^[a-z]+\//, "")
    .toLowerCase()
    .replace(/_/g, "-");
}

/** Any thrown value as a BackendError that keeps its code and message. */
export function toBackendError(err: unknown, fallbackCode = "unknown"): BackendError {
  if (err instanceof BackendError) return err;
  if (typeof err === "object" && err !== null) {
    const { code, message } = err as { code?: unknown; message?: unknown };
    const normalized = code === undefined ? fallbackCode : normalizeCode(code);
    return new BackendError(
      normalized,
      typeof message === "string" && message !== ""
        ? message
        : `Notification relay request failed (${normalized})`,
    );
  }
  return new BackendError(fallbackCode, String(err));
}
