// @vitest-environment jsdom
// An image pasted into a local shell's terminal, through the real native half:
// the file is saved and its path typed into the shell.
import { fireEvent, screen, cleanup } from "@testing-library/react";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { nativePlatform, setPlatform } from "../platform";
import { startBridgePlatform, type BridgePlatform } from "../platform/testing/bridgePlatform";
import { recordingPlatform, type RecordingPlatform } from "../platform/testing/fakePlatform";
import { memoryStorage } from "../store";
import { fakePool } from "./components/testing/fakePool";
import { renderWithLang, until } from "./components/testing/fakes";
import { Workspace } from "./index";
import { canRunHere } from "../testing/available";

// A saved server that never connects: the empty screen then offers a local shell.
const unreachable = {
  id: "S",
  name: "alpha",
  host: "h",
  port: 22,
  username: "u",
  authType: "password",
  createdAt: 0,
};

const canRun = canRunHere("workspace image paste", "bridge");

describe.skipIf(!canRun)("workspace image paste over the real bridge", () => {
  const dir = mkdtempSync(join(tmpdir(), "plvr-wsimg-"));
  let bridge: BridgePlatform;
  let rec: RecordingPlatform;

  beforeAll(() => {
    bridge = startBridgePlatform({
      XDG_CACHE_HOME: join(dir, "cache"),
      TMUX_TMPDIR: dir,
      TMUX: "",
      SHELL: "/bin/sh",
      ENV: "",
    });
    rec = recordingPlatform(bridge);
    setPlatform(rec);
    vi.spyOn(console, "log").mockImplementation(() => {});
    vi.spyOn(console, "debug").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  afterAll(async () => {
    cleanup();
    setPlatform(nativePlatform);
    await bridge.close();
    rmSync(dir, { recursive: true, force: true });
    vi.restoreAllMocks();
  });

  it("saves the pasted bytes and types the new file's path into the shell", async () => {
    await renderWithLang(
      <MemoryRouter>
        <Routes>
          <Route
            path="/"
            element={
              <Workspace
                pool={fakePool({})}
                servers={[unreachable]}
                resolveAuth={async () => ({ Password: "pw" })}
                storage={memoryStorage()}
              />
            }
          />
        </Routes>
      </MemoryRouter>,
    );
    fireEvent.click(screen.getByText("Open Local shell"));
    await until(() => expect(rec.commands()).toContain("local_resize"), 2000);

    const bytes = Uint8Array.from({ length: 4096 }, (_, i) => (i * 31) % 256);
    const file = new File([bytes], "clip.png", { type: "image/png" });
    fireEvent.paste(screen.getByLabelText("Terminal input"), {
      clipboardData: { items: [{ type: "image/png", getAsFile: () => file }], getData: () => "" },
    });
    await until(() => expect(rec.commands()).toContain("local_send"), 2000);
    const sent = rec.callsOf("local_send")[0].data as string;
    // Bracketed only once the shell's prompt has turned the mode on.
    const bracketed = sent.startsWith("\x1b[200~");
    const path = bracketed ? sent.slice("\x1b[200~".length, -"\x1b[201~".length) : sent;
    if (bracketed) expect(sent).toBe(`\x1b[200~${path}\x1b[201~`);
    expect(path.startsWith(join(dir, "cache", "plvr-"))).toBe(true);
    expect(existsSync(path)).toBe(true);
    expect(new Uint8Array(readFileSync(path))).toEqual(bytes);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
