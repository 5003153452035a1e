import { describe, expect, it } from "vitest";
import { sseReader } from "./sse";

const STREAM =
  'event: snapshot\r\ndata: {"events":\r\ndata: []}\r\n\r\n: keep-alive\r\n\r\ndata:x\n\n';
const EXPECTED = [
  { event: "snapshot", data: '{"events":\n[]}' },
  { event: "message", data: "x" },
];

describe("sseReader", () => {
  it("reads events whole, skipping comments", () => {
    expect(sseReader()(STREAM)).toEqual(EXPECTED);
  });

  it.each([1, 2, 3, 7, 16])(
    "gives the same events when the body arrives in %i-character chunks",
    (size) => {
      const read = sseReader();
      const events = [];
      for (let i = 0; i < STREAM.length; i += size) events.push(...read(STREAM.slice(i, i + size)));
      expect(events).toEqual(EXPECTED);
    },
  );

  it("holds an unfinished event until its blank line", () => {
    const read = sseReader();
    expect(read("event: snapshot\ndata: 1\n")).toEqual([]);
    expect(read("\n")).toEqual([{ event: "snapshot", data: "1" }]);
  });
});
