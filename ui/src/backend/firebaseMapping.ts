// Firestore snapshots and Firebase errors as the backend interface's values,
// kept apart from the SDK so the mapping is tested without the network.

import { toHookEvent } from "./hookEvents";
import { toBackendError, type BackendError, type HookEventsAnswer } from "./types";

export interface EventDocLike {
  id: string;
  data(): unknown;
}

export interface EventsSnapshotLike {
  docs: EventDocLike[];
  docChanges(): { type: "added" | "modified" | "removed"; doc: EventDocLike }[];
}

export function mapEventsSnapshot(snapshot: EventsSnapshotLike): HookEventsAnswer {
  return {
    events: snapshot.docs.map((doc) => toHookEvent(doc.id, doc.data())),
    added: snapshot
      .docChanges()
      .filter((change) => change.type === "added")
      .map((change) => toHookEvent(change.doc.id, change.doc.data())),
  };
}

/** A FirebaseError ("functions/not-found", "permission-denied") as a BackendError. */
export function mapFirebaseError(err: unknown): BackendError {
  return toBackendError(err);
}
