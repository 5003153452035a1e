// What the relay's session and its event stream share: answers as status and
// JSON, and the relay's errors as BackendErrors.

import { BackendError, normalizeCode, toBackendError } from "./types";

export interface Answer {
  status: number;
  json: unknown;
}

const STATUS_CODES: Record<number, string> = {
  400: "invalid-argument",
  401: "unauthenticated",
  403: "permission-denied",
  404: "not-found",
  413: "invalid-argument",
  429: "resource-exhausted",
  503: "unavailable",
};

export function errorOf({ status, json }: Answer): BackendError {
  const error = (json as { error?: { status?: unknown; message?: unknown } } | null)?.error;
  const code = error?.status ? normalizeCode(error.status) : (STATUS_CODES[status] ?? "internal");
  const message =
    typeof error?.message === "string" && error.message !== ""
      ? error.message
      : `Relay request failed (HTTP ${status})`;
  return new BackendError(code, message);
}

/** A response's status and JSON body (null when the body is not JSON). */
export async function answerOf(res: Response): Promise<Answer> {
  let json: unknown = null;
  try {
    json = await res.json();
  } catch {
    // A body that is not JSON leaves only the status to go by.
  }
  return { status: res.status, json };
}

export type Post = (path: string, body: unknown, token?: string) => Promise<Answer>;

/** POSTs JSON to the relay, each request cut off after `timeoutMs`. */
export function relayPost(base: string, doFetch: typeof fetch, timeoutMs: number): Post {
  return async (path, body, token) => {
    const headers: Record<string, string> = { "Content-Type": "application/json" };
    if (token) headers.Authorization = `Bearer ${token}`;
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeoutMs);
    try {
      const res = await doFetch(base + path, {
        method: "POST",
        headers,
        body: JSON.stringify(body),
        signal: controller.signal,
      });
      return await answerOf(res);
    } catch (err) {
      const cause = controller.signal.aborted ? "timed out" : toBackendError(err).message;
      throw new BackendError("unavailable", `Notification relay unreachable: ${cause}`);
    } finally {
      clearTimeout(timer);
    }
  };
}
