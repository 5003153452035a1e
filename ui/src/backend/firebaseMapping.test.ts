import { describe, expect, it } from "vitest";
import { mapEventsSnapshot, mapFirebaseError, type EventDocLike } from "./firebaseMapping";
import { BackendError } from "./types";

// Stand-ins for Firestore's Timestamp and snapshot shapes: no SDK, no network.
const timestamp = (ms: number) => ({ toMillis: () => ms, seconds: ms / 1000, nanoseconds: 0 });
const doc = (id: string, data: unknown): EventDocLike => ({ id, data: () => data });

function snapshot(docs: EventDocLike[], changes: [string, EventDocLike][]) {
  return {
    docs,
    docChanges: () =>
      changes.map(([type, d]) => ({ type: type as "added" | "modified" | "removed", doc: d })),
  };
}

describe("mapEventsSnapshot", () => {
  it("lists every document in the answer's order and only the added ones as added", () => {
    const stop = doc("b", {
      event: "Stop",
      payload: { session_id: "s" },
      receivedAt: timestamp(2000),
    });
    const note = doc("a", {
      event: "Notification",
      payload: { message: "hi" },
      receivedAt: timestamp(1000),
    });
    const answer = mapEventsSnapshot(
      snapshot(
        [stop, note],
        [
          ["added", stop],
          ["modified", note],
        ],
      ),
    );
    expect(answer.events).toEqual([
      { id: "b", event: "Stop", payload: { session_id: "s" }, receivedAt: 2000 },
      { id: "a", event: "Notification", payload: { message: "hi" }, receivedAt: 1000 },
    ]);
    expect(answer.added.map((e) => e.id)).toEqual(["b"]);
  });

  it.each([
    ["no fields", {}, { event: "unknown", payload: {}, receivedAt: null }],
    ["a number as event", { event: 5 }, { event: "unknown" }],
    ["a null payload", { event: "Stop", payload: null }, { payload: {} }],
    ["an array payload", { payload: [1] }, { payload: {} }],
    ["a text receivedAt", { receivedAt: "yesterday" }, { receivedAt: null }],
    ["a data() of undefined", undefined, { event: "unknown", payload: {}, receivedAt: null }],
  ])("reads a document with %s with defaults", (_label, data, expected) => {
    const d = doc("x", data);
    const answer = mapEventsSnapshot(snapshot([d], [["added", d]]));
    expect(answer.events[0]).toMatchObject({ id: "x", ...expected });
    expect(answer.added[0]).toEqual(answer.events[0]);
  });
});

describe("mapFirebaseError", () => {
  it.each([
    [{ code: "functions/not-found", message: "no such token" }, "not-found", "no such token"],
    [
      { code: "permission-denied", message: "Missing or insufficient permissions." },
      "permission-denied",
      "Missing or insufficient permissions.",
    ],
    [
      { code: "auth/network-request-failed", message: "" },
      "network-request-failed",
      "Notification relay request failed (network-request-failed)",
    ],
    ["plain text", "unknown", "plain text"],
  ])("maps %o", (err, code, message) => {
    const mapped = mapFirebaseError(err);
    expect(mapped).toBeInstanceOf(BackendError);
    expect(mapped).toMatchObject({ code, message });
  });
});
