import { describe, expect, it } from "vitest";
import { readSnapshot } from "./relayStream";
import { BackendError } from "./types";

// The relay never sends these; a snapshot from something else listening on
// its address must end as an error or a clean list, never as a throw.
describe("readSnapshot", () => {
  it.each([
    ["not JSON", "{"],
    ["null", "null"],
    ["no events", "{}"],
    ["events not a list", '{"events":{"id":"a"}}'],
  ])("takes %s as a malformed snapshot", (_name, data) => {
    expect(readSnapshot(data)).toMatchObject({
      code: "internal",
      message: "Malformed event snapshot from the relay",
    });
  });

  it("keeps the events with an id, at most 50, with malformed fields defaulted", () => {
    const events: unknown[] = [
      null,
      7,
      { id: 3 },
      { id: "a", event: 1, payload: [1], receivedAt: "x" },
    ];
    for (let i = 0; i < 60; i++) events.push({ id: `e${i}`, event: "Stop", receivedAt: i });
    const read = readSnapshot(JSON.stringify({ events }));
    expect(read).not.toBeInstanceOf(BackendError);
    const list = read as Exclude<typeof read, BackendError>;
    expect(list).toHaveLength(50);
    expect(list[0]).toEqual({ id: "a", event: "unknown", payload: {}, receivedAt: null });
    expect(list[49]).toEqual({ id: "e48", event: "Stop", payload: {}, receivedAt: 48 });
  });
});
