// A server that can run none of the workspace's commands (its login shell
// finds no base64) says so in its sidebar entry instead of showing an empty
// server: the real native half and sshd, a ~/.bashrc that leaves base64 out.
import { mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startBridgeWorkspace, wait, type BridgeWorkspace } from "./testing/bridgeWorkspace";
import { canRunHere } from "../../testing/available";

const canRun = canRunHere("server problem tests", "bridge", "sshd");

describe.skipIf(!canRun)("a server without base64", () => {
  let setup: BridgeWorkspace;

  beforeAll(async () => {
    setup = await startBridgeWorkspace({
      cols: 80,
      rows: 24,
      prepare: (sshd) => {
        // The shell's PATH holds sh and nothing else.
        const bin = join(sshd.remoteHome, "bin");
        mkdirSync(bin);
        symlinkSync("/bin/sh", join(bin, "sh"));
        writeFileSync(join(sshd.remoteHome, ".bashrc"), `PATH=${bin}\n`);
      },
    });
  }, 30_000);
  afterAll(() => setup?.stop(), 30_000);

  it("names what is missing in the server's entry, and lists nothing", async () => {
    const { ws } = setup;
    await vi.waitFor(
      () =>
        expect(ws.snapshot.serverProblems).toEqual({
          "server-1": "The server has no base64 command: it is needed to run commands there",
        }),
      wait,
    );
    expect(ws.snapshot.tabs.filter((t) => t.type === "ssh")).toEqual([]);
    expect(ws.snapshot.connectedServerIds).toEqual(new Set(["server-1"]));
  });
});
