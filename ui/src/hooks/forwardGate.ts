// Whether servers get the relay's forward: only while the signed-in user has
// at least one hook token (without one nothing on a server can post) and has
// not gone on without hooks. Learnt at each sign-in from the token list, and
// from the hooks page whenever it lists, issues or revokes.
import type { Backend } from "../backend";
import type { RelayForwards } from "./relayForward";

/** A failed token list is asked for again after this long while signed in. */
export const TOKENS_RETRY_MS = 30_000;

export interface ForwardGate {
  /** The hooks page's newest token count. */
  tokensListed(count: number): void;
  stop(): void;
}

export function gateForwards(
  backend: Backend,
  forwards: RelayForwards,
  hooksOff: () => boolean = () => false,
  retryMs = TOKENS_RETRY_MS,
): ForwardGate {
  let uid: string | null = null;
  let retry: ReturnType<typeof setTimeout> | undefined;
  const decide = (count: number) => forwards.setWanted(uid !== null && count > 0 && !hooksOff());
  const list = (forUid: string) => {
    clearTimeout(retry);
    backend.listHookTokens().then(
      (tokens) => uid === forUid && decide(tokens.length),
      () => {
        if (uid === forUid) retry = setTimeout(() => uid === forUid && list(forUid), retryMs);
      },
    );
  };
  const unsubscribe = backend.configured
    ? backend.onAuthStateChanged((user) => {
        if ((user?.uid ?? null) === uid) return;
        uid = user?.uid ?? null;
        decide(0);
        if (uid !== null) list(uid);
      })
    : () => {};
  return {
    tokensListed: (count) => decide(count),
    stop() {
      unsubscribe();
      clearTimeout(retry);
    },
  };
}
