import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startBridgePlatform, type BridgePlatform } from "./bridgePlatform";
import { canRunHere } from "../../testing/available";

const canRun = canRunHere("bridge platform", "bridge");

describe.skipIf(!canRun)("bridge platform", () => {
  let bridge: BridgePlatform;
  beforeAll(() => {
    bridge = startBridgePlatform();
  });
  afterAll(() => bridge.close());

  it("calls the real commands and hears their events", async () => {
    await expect(bridge.invoke("no_such_command")).rejects.toBe(
      "Command no_such_command not found",
    );
    const statuses: unknown[] = [];
    const stop = await bridge.listen("ssh-status", (p) => statuses.push(p));
    await bridge.invoke("ssh_disconnect", { sessionId: "ssh-404" });
    stop();
    expect(statuses).toEqual([
      { sessionId: "ssh-404", status: "disconnected", message: "Disconnected by user" },
    ]);
  });
});
