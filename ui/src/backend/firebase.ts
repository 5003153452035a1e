// The hosted backend on Firebase. The SDK is loaded on first use, so a build
// that uses another backend never starts it.

import { hookTokenFunctions } from "./hookEvents";
import { mapEventsSnapshot, mapFirebaseError } from "./firebaseMapping";
import { BackendError, NOT_SIGNED_IN_MESSAGE, type Backend, type BackendUser } from "./types";

export interface FirebaseOptions {
  config: Record<string, string>;
  region: string;
}

async function loadSdk(options: FirebaseOptions) {
  const [app, auth, firestore, functions] = await Promise.all([
    import("firebase/app"),
    import("firebase/auth"),
    import("firebase/firestore"),
    import("firebase/functions"),
  ]);
  const instance = app.getApps().length > 0 ? app.getApp() : app.initializeApp(options.config);
  return {
    auth,
    firestore,
    functions,
    authInstance: auth.getAuth(instance),
    db: firestore.getFirestore(instance),
    fns: functions.getFunctions(instance, options.region),
  };
}

export function createFirebaseBackend(options: FirebaseOptions): Backend {
  let sdkPromise: ReturnType<typeof loadSdk> | null = null;
  // A failed load is tried again by the next caller (a retry of the sign-in).
  const sdk = () =>
    (sdkPromise ??= loadSdk(options).catch((err) => {
      sdkPromise = null;
      throw mapFirebaseError(err);
    }));
  let signingIn: Promise<BackendUser> | null = null;

  async function call(name: string, data: unknown): Promise<unknown> {
    const s = await sdk();
    try {
      return (await s.functions.httpsCallable(s.fns, name)(data)).data;
    } catch (err) {
      throw mapFirebaseError(err);
    }
  }

  /** Starts once the SDK is loaded; ending it before then cancels the start. */
  function whenLoaded(
    start: (s: Awaited<ReturnType<typeof loadSdk>>) => () => void,
    onLoadError: (err: BackendError) => void,
  ) {
    let stop: (() => void) | null = null;
    let ended = false;
    sdk().then(
      (s) => {
        if (!ended) stop = start(s);
      },
      (err) => {
        console.error("[backend] Firebase SDK failed to load:", err);
        if (!ended) onLoadError(mapFirebaseError(err));
      },
    );
    return () => {
      ended = true;
      stop?.();
    };
  }

  return {
    kind: "firebase",
    configured: true,
    onAuthStateChanged: (listener) =>
      whenLoaded(
        (s) =>
          s.auth.onAuthStateChanged(s.authInstance, (user) =>
            listener(user ? { uid: user.uid } : null),
          ),
        // No SDK, no user: the sign-in that follows reports the failure.
        () => listener(null),
      ),
    signInAnonymously() {
      signingIn ??= (async () => {
        const s = await sdk();
        try {
          const { user } = await s.auth.signInAnonymously(s.authInstance);
          return { uid: user.uid };
        } catch (err) {
          throw mapFirebaseError(err);
        }
      })().finally(() => {
        signingIn = null;
      });
      return signingIn;
    },
    async getIdToken(forceRefresh) {
      const s = await sdk();
      const user = s.authInstance.currentUser;
      if (!user) throw new BackendError("unauthenticated", NOT_SIGNED_IN_MESSAGE);
      try {
        return await s.auth.getIdToken(user, forceRefresh);
      } catch (err) {
        throw mapFirebaseError(err);
      }
    },
    ...hookTokenFunctions(call, undefined, ""),
    listenHookEvents: (uid, onAnswer, onError) =>
      whenLoaded((s) => {
        const { collection, query, orderBy, limit, onSnapshot } = s.firestore;
        const events = query(
          collection(s.db, "users", uid, "hookEvents"),
          orderBy("receivedAt", "desc"),
          limit(50),
        );
        return onSnapshot(
          events,
          (snapshot) => onAnswer(mapEventsSnapshot(snapshot)),
          (err) => onError(mapFirebaseError(err)),
        );
      }, onError),
  };
}
