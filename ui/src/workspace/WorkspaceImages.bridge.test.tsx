// @vitest-environment jsdom
// An image pasted into an SSH tab, through the real client, native half and
// sshd: the bytes reach a private file on the server and the server's path is
// typed into the tab's shell, not a path of this machine.
import { terminalShells } from "./state/testing/bridgeWorkspace";
import { cleanup, fireEvent, screen } from "@testing-library/react";
import { lstatSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { nativePlatform, setPlatform } from "../platform";
import { startBridgePlatform, type BridgePlatform } from "../platform/testing/bridgePlatform";
import { SshConnectionPool, type AuthMethod } from "../remote";
import { recordingPlatform, type RecordingPlatform } from "../platform/testing/fakePlatform";
import { startSshd, type SshdFixture } from "../remote/testing/sshd";
import { memoryStorage } from "../store";
import { renderWithLang, until } from "./components/testing/fakes";
import { Workspace } from "./index";
import { canRunHere } from "../testing/available";

const canRun = canRunHere("workspace image paste over ssh", "bridge", "sshd");

describe.skipIf(!canRun)("image paste into an SSH tab over the real bridge and sshd", () => {
  const local = mkdtempSync(join(tmpdir(), "plvr-wsimg-ssh-"));
  let sshd: SshdFixture;
  let bridge: BridgePlatform;
  let rec: RecordingPlatform;
  const pool = new SshConnectionPool();

  beforeAll(async () => {
    sshd = await startSshd();
    bridge = startBridgePlatform({
      HOME: sshd.clientHome,
      XDG_CACHE_HOME: join(local, "cache"),
      TMUX_TMPDIR: local,
      TMUX: "",
    });
    rec = recordingPlatform(bridge);
    setPlatform(rec);
    for (const level of ["log", "debug", "warn", "error"] as const) {
      vi.spyOn(console, level).mockImplementation(() => {});
    }
  }, 30_000);

  afterAll(async () => {
    cleanup();
    await pool.disconnectClient("server-1");
    setPlatform(nativePlatform);
    await bridge?.close();
    await sshd?.stop();
    rmSync(local, { recursive: true, force: true });
    vi.restoreAllMocks();
  }, 30_000);

  it("writes the bytes to the server and types the server's path", async () => {
    const auth: AuthMethod = { PrivateKey: { key: sshd.privateKey, passphrase: null } };
    const server = {
      id: "server-1",
      name: "alpha",
      host: sshd.host,
      port: sshd.port,
      username: sshd.username,
      authType: "privateKey",
      createdAt: 0,
    };
    await renderWithLang(
      <MemoryRouter>
        <Routes>
          <Route
            path="/"
            element={
              <Workspace
                pool={pool}
                servers={[server]}
                resolveAuth={async () => auth}
                storage={memoryStorage()}
              />
            }
          />
        </Routes>
      </MemoryRouter>,
    );
    await until(() => expect(screen.getAllByTestId("tab").length).toBeGreaterThan(0), 10_000);
    fireEvent.click(screen.getAllByTestId("tab")[0]);
    await until(() => expect(terminalShells(rec)).toHaveLength(1), 10_000);
    // attached: our tmux client is on the server
    await until(
      () => expect(sshd.tmux("list-clients", "-F", "#{client_tty}")).not.toBe(""),
      10_000,
    );

    const bytes = Uint8Array.from({ length: 40_000 }, (_, i) => (i * 31) % 256);
    const file = new File([bytes], "clip.png", { type: "image/png" });
    const typed = rec.callsOf("ssh_shell_write").length;
    fireEvent.paste(screen.getByLabelText("Terminal input"), {
      clipboardData: { items: [{ type: "image/png", getAsFile: () => file }], getData: () => "" },
    });
    await until(() => expect(rec.callsOf("ssh_shell_write").length).toBeGreaterThan(typed), 10_000);
    const sent = String(rec.callsOf("ssh_shell_write").at(-1)!.data);
    const path = sent.slice("\x1b[200~".length, -"\x1b[201~".length);
    expect(sent).toBe(`\x1b[200~${path}\x1b[201~`);
    expect(dirname(path)).toBe(join(sshd.remoteHome, ".cache", "plvr-images"));
    expect(new Uint8Array(readFileSync(path))).toEqual(bytes);
    expect(lstatSync(path).mode & 0o777).toBe(0o600);
    expect(lstatSync(dirname(path)).mode & 0o777).toBe(0o700);
    expect(screen.queryByRole("alert")).toBeNull();
  }, 30_000);
});
