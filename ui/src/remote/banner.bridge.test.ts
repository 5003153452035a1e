// A server whose shell prints a banner before every command (a ~/.bashrc that
// echoes a line, read by bash for each SSH command): answers are read after
// the script's own start line.
import { execFileSync } from "node:child_process";
import { chownSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { nativePlatform, setPlatform } from "../platform";
import { startBridgePlatform, type BridgePlatform } from "../platform/testing/bridgePlatform";
import { SshClient } from "./index";
import { addUser, changeUsers, removeUser, startSshd, type SshdFixture } from "./testing/sshd";
import { uploadFile } from "./upload";
import { canRunHere } from "../testing/available";

const canRun = canRunHere("banner tests", "bridge", "sshd", "/bin/bash");

const sh = (...args: string[]) => execFileSync(args[0], args.slice(1), { encoding: "utf8" });

const BANNER = "Welcome to the test server";

describe.skipIf(!canRun)("a server whose shell prints a banner", { timeout: 30_000 }, () => {
  let bridge: BridgePlatform;
  let sshd: SshdFixture;
  let client: SshClient;
  let uid = 0;
  let gid = 0;
  const name = `plvrbanner-${process.pid}`;
  const home = mkdtempSync(join(tmpdir(), "plovrin-banner-"));
  /** Writes a file into the server user's HOME, owned by the user. */
  const put = (file: string, text: string) => {
    writeFileSync(join(sshd.remoteHome, file), text);
    chownSync(join(sshd.remoteHome, file), uid, gid);
  };

  beforeAll(async () => {
    addUser(name, "/bin/bash");
    uid = Number(sh("id", "-u", name).trim());
    gid = Number(sh("id", "-g", name).trim());
    sshd = await startSshd({ user: { name, uid, gid } });
    changeUsers("usermod", "-d", sshd.remoteHome, name);
    // The last line prints while the command runs, as a slow rc file's
    // background job would: its packet comes in the middle of the answer.
    put(
      ".bashrc",
      `echo "${BANNER}"\necho "${BANNER} (on stderr)" >&2\n` +
        `(sleep 0.3; echo "${BANNER} (late, on stderr)" >&2) &\n`,
    );
    bridge = startBridgePlatform({ HOME: home });
    setPlatform(bridge);
    client = new SshClient();
    await client.connect(
      sshd.host,
      sshd.port,
      name,
      { PrivateKey: { key: sshd.privateKey, passphrase: null } },
      "server-1",
    );
  }, 30_000);

  afterAll(async () => {
    await client?.disconnect();
    setPlatform(nativePlatform);
    await bridge?.close();
    await sshd?.stop();
    rmSync(home, { recursive: true, force: true });
    removeUser(name);
  });

  it("answers carry only what the command printed", async () => {
    expect(await client.exec("echo one; sleep 0.6; echo two >&2")).toBe("one\ntwo\n");
    const session = await client.tmuxEnsureSession(80, 24);
    expect(session).toBe("plvr-server-1");
    sshd.tmux("send-keys", "-t", "=" + session + ":", "clear; echo pane-text", "Enter");
    await expect
      .poll(() => client.tmuxCapture(session, 0), { timeout: 8000 })
      .toMatch(/^pane-text\n/);
    const capture = await client.tmuxCapture(session, 0);
    expect(capture).not.toContain(BANNER);
  });

  it("New Window opens the window it made, in the directory of the pane it follows", async () => {
    const session = await client.tmuxEnsureSession(80, 24);
    const dir = join(sshd.remoteHome, "repo", " two  spaces ");
    mkdirSync(dir, { recursive: true });
    const first = (await client.tmuxListWindows(session))[0];
    sshd.tmux("send-keys", "-t", first.id!, `cd '${dir}'`, "Enter");
    await expect
      .poll(() => sshd.tmux("display-message", "-p", "-t", first.id!, "#{pane_current_path}"))
      .toBe(dir + "\n");
    const id = await client.tmuxNewWindow(session, first.id);
    expect(id).toMatch(/^@\d+$/);
    expect(sshd.tmux("display-message", "-p", "-t", String(id), "#{pane_current_path}")).toBe(
      dir + "\n",
    );
    expect(
      sshd.tmux("list-windows", "-t", "=" + session, "-F", "#{window_id}").split("\n"),
    ).toHaveLength(3);
  });

  it("an upload writes the bytes and answers the server's path", async () => {
    const bytes = Uint8Array.from({ length: 11 }, (_, i) => i * 20);
    const path = await uploadFile(client, Buffer.from(bytes).toString("base64"), "png", 77);
    expect(new Uint8Array(readFileSync(path))).toEqual(bytes);
  });
});
