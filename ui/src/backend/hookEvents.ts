import {
  BackendError,
  type HookEvent,
  type HookEventsAnswer,
  type HookToken,
  type IssuedHookToken,
} from "./types";

/** A stored time as milliseconds: a Firestore timestamp or a number; else null. */
export function toMillis(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value === "object" && value !== null) {
    const toMillisFn = (value as { toMillis?: unknown }).toMillis;
    if (typeof toMillisFn === "function") {
      const ms = toMillisFn.call(value);
      return typeof ms === "number" && Number.isFinite(ms) ? ms : null;
    }
  }
  return null;
}

/** A stored event document as a HookEvent; malformed fields get their defaults. */
export function toHookEvent(id: string, data: unknown): HookEvent {
  const doc = typeof data === "object" && data !== null ? (data as Record<string, unknown>) : {};
  const payload = doc.payload;
  return {
    id,
    event: typeof doc.event === "string" ? doc.event : "unknown",
    payload:
      typeof payload === "object" && payload !== null && !Array.isArray(payload)
        ? (payload as Record<string, unknown>)
        : {},
    receivedAt: toMillis(doc.receivedAt),
  };
}

/** Answers for a listener that sees whole lists: added = ids new to the list. */
export function addedTracker(): (events: HookEvent[]) => HookEventsAnswer {
  let known: Set<string> | null = null;
  return (events) => {
    const before = known;
    known = new Set(events.map((e) => e.id));
    return { events, added: before ? events.filter((e) => !before.has(e.id)) : events };
  };
}

const tokenTime = (value: unknown) =>
  typeof value === "number" || typeof value === "string" ? value : toMillis(value);

/** The `tokens` of a listHookTokens result; anything malformed is left out. */
export function toHookTokens(result: unknown): HookToken[] {
  const tokens = (result as { tokens?: unknown } | null)?.tokens;
  if (!Array.isArray(tokens)) return [];
  return tokens
    .filter((t): t is Record<string, unknown> => typeof t === "object" && t !== null)
    .filter((t) => typeof t.token === "string")
    .map((t) => ({
      token: t.token as string,
      name: typeof t.name === "string" ? t.name : "",
      createdAt: tokenTime(t.createdAt),
      lastUsedAt: tokenTime(t.lastUsedAt),
    }));
}

type Callable = (name: string, data: unknown) => Promise<unknown>;

/** The three token functions of a backend, over its way of calling a function. */
export function hookTokenFunctions(call: Callable, listData: unknown, source: string) {
  return {
    listHookTokens: async (): Promise<HookToken[]> =>
      toHookTokens(await call("listHookTokens", listData)),
    async issueHookToken(name?: string): Promise<IssuedHookToken> {
      const result = (await call(
        "issueHookToken",
        name === undefined ? {} : { name },
      )) as IssuedHookToken | null;
      if (typeof result?.token !== "string") {
        throw new BackendError("internal", `Malformed issueHookToken answer${source}`);
      }
      return result;
    },
    async revokeHookToken(token: string): Promise<void> {
      await call("revokeHookToken", { token });
    },
  };
}
