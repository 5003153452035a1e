// The self-hosted relay: its session (relaySession.ts) and its event stream
// (relayStream.ts) behind one Backend.

import { webStorage, type KeyValueStorage } from "../store";
import { hookTokenFunctions } from "./hookEvents";
import { relayPost } from "./relayHttp";
import { createRelaySession } from "./relaySession";
import { listenRelayEvents } from "./relayStream";
import { defaultSecrets, type SecretStore } from "./secrets";
import { BackendError, type Backend } from "./types";

export interface RelayOptions {
  url: string;
  /** Where the signed-in user's id is kept across starts (web storage by default). */
  storage?: KeyValueStorage;
  /** Where its refresh token is kept (the keychain by default). */
  secrets?: SecretStore;
  fetch?: typeof fetch;
  /** First wait before the event stream reconnects; doubles up to 30 s. */
  retryDelayMs?: number;
  /** A stream silent this long (keep-alives come every 15 s) is reopened. */
  idleTimeoutMs?: number;
  /** Limit for each non-stream request, so a dead relay cannot hang sign-in. */
  requestTimeoutMs?: number;
}

export function createRelayBackend(options: RelayOptions): Backend {
  const base = options.url.replace(/\/+$/, "");
  const doFetch: typeof fetch = options.fetch ?? ((input, init) => fetch(input, init));
  const session = createRelaySession({
    base,
    storage: () => options.storage ?? webStorage(),
    secrets: options.secrets ?? defaultSecrets(),
    post: relayPost(base, doFetch, options.requestTimeoutMs ?? 15_000),
  });
  const stream = {
    base,
    fetch: doFetch,
    getIdToken: session.getIdToken,
    signedInAs: (uid: string) => session.uid() === uid,
    retryDelayMs: options.retryDelayMs ?? 1000,
    idleTimeoutMs: options.idleTimeoutMs ?? 45_000,
  };
  const tokenFunctions = hookTokenFunctions(session.call, {}, " from the relay");

  return {
    kind: "relay",
    configured: true,
    onAccountNotice: session.onAccountNotice,
    dismissLostAccount: session.dismissLostAccount,
    onAuthStateChanged: session.onAuthStateChanged,
    signInAnonymously: session.signIn,
    getIdToken: session.getIdToken,
    ...tokenFunctions,
    async issueHookToken(name?: string) {
      const issued = await tokenFunctions.issueHookToken(name).catch(async (err: unknown) => {
        // The account turned out lost on this very call (the banner's button
        // can be pressed before anything else found it out): the token the
        // user asked for belongs to the account signed in anew.
        const lost = err instanceof BackendError && err.code === "unauthenticated";
        if (!lost || !session.lostAccount()) throw err;
        await session.signIn();
        return tokenFunctions.issueHookToken(name);
      });
      // New tokens for the new account: the old ones need no more warning.
      if (session.lostAccount()) session.dismissLostAccount();
      return issued;
    },
    listenHookEvents: (uid, onAnswer, onError) => listenRelayEvents(stream, uid, onAnswer, onError),
  };
}
