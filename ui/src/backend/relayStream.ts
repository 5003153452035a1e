// The user's newest events from the relay, as a Server-Sent-Events stream
// read through fetch (EventSource cannot send the Authorization header):
// reopened with a growing pause after each failure, and when it falls silent.

import { addedTracker, toHookEvent } from "./hookEvents";
import { answerOf, errorOf } from "./relayHttp";
import { sseReader } from "./sse";
import {
  BackendError,
  NOT_SIGNED_IN_MESSAGE,
  toBackendError,
  type HookEvent,
  type HookEventsAnswer,
} from "./types";

/** What the stream takes from the rest of the relay client. */
export interface StreamDeps {
  base: string;
  fetch: typeof fetch;
  getIdToken(forceRefresh?: boolean): Promise<string>;
  /** Whether `uid` is still the signed-in user. */
  signedInAs(uid: string): boolean;
  /** First wait before the stream reconnects; doubles up to MAX_RETRY_MS. */
  retryDelayMs: number;
  /** A stream silent this long is reopened. */
  idleTimeoutMs: number;
}

const MAX_RETRY_MS = 30_000;
const LIST_LIMIT = 50;

/** The newest events of a snapshot's data, or the error a malformed one is. */
export function readSnapshot(data: string): HookEvent[] | BackendError {
  let list: unknown;
  try {
    list = (JSON.parse(data) as { events?: unknown } | null)?.events;
  } catch {
    list = undefined;
  }
  if (!Array.isArray(list))
    return new BackendError("internal", "Malformed event snapshot from the relay");
  return list
    .filter((e) => typeof (e as { id?: unknown })?.id === "string")
    .slice(0, LIST_LIMIT)
    .map((e) => toHookEvent((e as { id: string }).id, e));
}

/** Follows `uid`'s events until the returned function is called. */
export function listenRelayEvents(
  deps: StreamDeps,
  uid: string,
  onAnswer: (answer: HookEventsAnswer) => void,
  onError: (error: BackendError) => void,
): () => void {
  let active = true;
  let controller: AbortController | null = null;
  let wake: (() => void) | null = null;
  let failing = false;
  const track = addedTracker();

  // One warning per run of failures, not one per reconnect attempt.
  const fail = (err: unknown) => {
    if (!active || failing) return;
    failing = true;
    onError(toBackendError(err));
  };

  const pause = (ms: number) =>
    new Promise<void>((resolve) => {
      const timer = setTimeout(resolve, ms);
      wake = () => {
        clearTimeout(timer);
        resolve();
      };
    });

  function snapshot(data: string) {
    const events = readSnapshot(data);
    if (events instanceof BackendError) {
      fail(events);
      return;
    }
    failing = false;
    try {
      onAnswer(track(events));
    } catch (err) {
      console.error("[relay] events listener failed:", err);
    }
  }

  async function read(body: ReadableStream<Uint8Array>, abort: AbortController) {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    const parse = sseReader();
    let idle: ReturnType<typeof setTimeout> | undefined;
    const watch = () => {
      clearTimeout(idle);
      idle = setTimeout(() => abort.abort(), deps.idleTimeoutMs);
    };
    try {
      watch();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        watch();
        for (const ev of parse(decoder.decode(value, { stream: true }))) {
          if (ev.event === "snapshot") snapshot(ev.data);
        }
      }
    } finally {
      clearTimeout(idle);
    }
  }

  async function run() {
    let delay = deps.retryDelayMs;
    let forceRefresh = false;
    while (active) {
      if (!deps.signedInAs(uid)) {
        fail(new BackendError("permission-denied", NOT_SIGNED_IN_MESSAGE));
        return;
      }
      let opened = false;
      try {
        const token = await deps.getIdToken(forceRefresh);
        const abort = (controller = new AbortController());
        if (!active) return;
        const res = await deps.fetch(`${deps.base}/events/stream`, {
          headers: { Authorization: `Bearer ${token}`, Accept: "text/event-stream" },
          signal: abort.signal,
        });
        if (res.status === 401 && !forceRefresh) {
          forceRefresh = true;
          await res.body?.cancel();
          continue;
        }
        forceRefresh = false;
        if (!res.ok || !res.body) throw errorOf(await answerOf(res));
        opened = true;
        delay = deps.retryDelayMs;
        await read(res.body, abort);
      } catch (err) {
        if (!active) return;
        if (!opened || !(err instanceof Error && err.name === "AbortError")) fail(err);
      }
      if (!active) return;
      await pause(delay);
      delay = Math.min(delay * 2, MAX_RETRY_MS);
    }
  }

  void run();
  return () => {
    active = false;
    controller?.abort();
    wake?.();
  };
}
