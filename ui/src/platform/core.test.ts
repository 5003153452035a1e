import { describe, expect, it } from "vitest";
import { ACK_BATCH, ACK_COMMAND, acknowledgeFlow, type FlowHook, type HostBridge } from "./core";

function fakeBridge() {
  const acks: unknown[] = [];
  let hook: FlowHook | undefined;
  const bridge: HostBridge = {
    invoke: (cmd, args) => {
      if (cmd === ACK_COMMAND) acks.push(args);
      return Promise.resolve(null);
    },
    listen: () => 0,
    unlisten: () => {},
    onFlow: (h) => (hook = h),
  };
  const later: (() => void)[] = [];
  acknowledgeFlow(bridge, (fn) => later.push(fn));
  return { acks, emit: (...a: Parameters<FlowHook>) => hook!(...a), later };
}

describe("acknowledgeFlow", () => {
  it("acknowledges what the listeners took, per stream, once the turn has run", () => {
    const { acks, emit, later } = fakeBridge();
    emit(1, 100, 3);
    emit(2, 50, 3);
    emit(1, 20, 3);
    expect(acks).toEqual([]);
    expect(later).toHaveLength(1);
    later[0]();
    expect(acks).toEqual([[3, 1, 120, 2, 50]]);
  });

  it("acknowledges at once past a batch, so a flood never waits for the turn's end", () => {
    const { acks, emit } = fakeBridge();
    emit(4, ACK_BATCH - 1, 0);
    emit(4, 1, 0);
    expect(acks).toEqual([[0, 4, ACK_BATCH]]);
  });
});
