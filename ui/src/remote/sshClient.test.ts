// The client and the pool against the real native half (plovrin-bridge) and a
// real sshd on 127.0.0.1, with the server side's tmux on a private socket.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { setPlatform, nativePlatform } from "../platform";
import { startBridgePlatform, type BridgePlatform } from "../platform/testing/bridgePlatform";
import { startSshd, type SshdFixture } from "./testing/sshd";
import { recordingPlatform, type RecordingPlatform } from "../platform/testing/fakePlatform";
import { commandOf, scriptOf } from "./testing/lines";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import {
  existsSync,
  lstatSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  rmSync,
  symlinkSync,
} from "node:fs";
import { join } from "node:path";
import { uploadFile } from "./upload";
import {
  SecretCache,
  SshClient,
  SshConnectionPool,
  keyAccount,
  passphraseAccount,
  resolveServerAuth,
  type AuthMethod,
  type SshStatusEvent,
} from "./index";
import { canRunHere } from "../testing/available";

const canRun = canRunHere("remote tests", "bridge", "sshd");

const waitFor = async (what: string, cond: () => boolean, ms = 8000) => {
  const deadline = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 25));
  }
};

const suite = "SshClient and SshConnectionPool over the real bridge and sshd";
// Each case talks to a real server: a loaded machine takes longer than the
// default 5 s.
describe.skipIf(!canRun)(suite, { timeout: 30_000 }, () => {
  let sshd: SshdFixture;
  let bridge: BridgePlatform;
  let rec: RecordingPlatform;
  const clients: SshClient[] = [];
  let keyAuth: AuthMethod;

  const connected = async (serverId = "server-1") => {
    const client = new SshClient();
    clients.push(client);
    await client.connect(sshd.host, sshd.port, sshd.username, keyAuth, serverId);
    return client;
  };

  beforeAll(async () => {
    sshd = await startSshd();
    bridge = startBridgePlatform({ HOME: sshd.clientHome });
    rec = recordingPlatform(bridge);
    setPlatform(rec);
    keyAuth = { PrivateKey: { key: sshd.privateKey, passphrase: null } };
  }, 30_000);

  afterEach(async () => {
    for (const c of clients.splice(0)) await c.disconnect();
    sshd.tmux("kill-server");
    // A server on its way out still takes commands: the next test's session
    // would go with it.
    await waitFor("the tmux server gone", () =>
      /no server running|error connecting/.test(sshd.tmux("list-sessions")),
    );
    rec.calls.length = 0;
  });

  afterAll(async () => {
    setPlatform(nativePlatform);
    await bridge?.close();
    await sshd?.stop();
  }, 30_000);

  it("connects with a private key and keeps the session and server id", async () => {
    const client = new SshClient();
    clients.push(client);
    expect(client.connected).toBe(false);
    const id = await client.connect(sshd.host, sshd.port, sshd.username, keyAuth, "server-7");
    expect(id).toMatch(/^ssh-/);
    expect(client.sessionId).toBe(id);
    expect(client.connected).toBe(true);
    expect(client.serverId).toBe("server-7");
    expect(client.tmuxSession).toBe("plvr-server-7");
    expect(rec.callsOf("ssh_connect")).toEqual([
      { host: sshd.host, port: sshd.port, username: sshd.username, auth: keyAuth },
    ]);
  });

  it("connects with a passphrase-protected key", async () => {
    const client = new SshClient();
    clients.push(client);
    await client.connect(
      sshd.host,
      sshd.port,
      sshd.username,
      {
        PrivateKey: { key: sshd.encryptedKey, passphrase: sshd.keyPassphrase },
      },
      "server-2",
    );
    expect(await client.exec("echo ok")).toBe("ok\n");
  });

  it("a refused key fails connect and leaves the client new", async () => {
    const client = new SshClient();
    clients.push(client);
    const err = await client
      .connect(
        sshd.host,
        sshd.port,
        sshd.username,
        { PrivateKey: { key: sshd.unknownKey, passphrase: null } },
        "server-3",
      )
      .catch((e) => e);
    expect(typeof err).toBe("string");
    expect(client.connected).toBe(false);
    expect(client.sessionId).toBeUndefined();
    await expect(client.exec("true")).rejects.toBe("Not connected");
  });

  it("exec puts the PATH assignment in front and returns stdout and stderr", async () => {
    const client = await connected();
    const out = await client.exec("printenv PATH; echo to-stderr >&2");
    expect(out.startsWith("/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:")).toBe(true);
    expect(out).toContain("to-stderr");
    const line = rec.callsOf("ssh_exec").at(-1)!;
    expect(line.sessionId).toBe(client.sessionId);
    expect(commandOf(String(line.command))).toBe("printenv PATH; echo to-stderr >&2");
    // a failing remote command is not an exec failure: its message is the output
    expect(await client.exec("tmux kill-session -t nosuch")).toMatch(
      /no server running|error connecting|can't find/,
    );
  });

  it("exec gives up after 10 s with the first 60 characters of the command", async () => {
    const client = await connected();
    const long =
      "sleep 14; echo this-answer-comes-too-late-and-is-discarded-by-the-client # padding";
    const t0 = Date.now();
    const [a, b] = await Promise.all([
      client.exec(long).catch((e) => e),
      client.exec("sleep 13").catch((e) => e),
    ]);
    const took = Date.now() - t0;
    expect(a).toBe("exec timed out after 10s: " + long.slice(0, 60));
    expect(b).toBe("exec timed out after 10s: sleep 13");
    expect(took).toBeGreaterThanOrEqual(9_900);
    expect(took).toBeLessThan(12_500);
    // the client is still usable
    expect(await client.exec("echo still")).toBe("still\n");
  }, 30_000);

  it("writes a file to a private folder under the server's cache, in chunks a packet can carry", async () => {
    const client = await connected();
    const bytes = randomBytes(200_000);
    rec.calls.length = 0;
    const path = await uploadFile(client, bytes.toString("base64"), "png", 1234);
    const folder = join(sshd.remoteHome, ".cache", "plvr-images");
    expect(path).toBe(join(folder, "plvr-1234.png"));
    expect(readFileSync(path).equals(bytes)).toBe(true);
    expect(lstatSync(folder).mode & 0o777).toBe(0o700);
    expect(lstatSync(path).mode & 0o777).toBe(0o600);
    const lines = rec.callsOf("ssh_exec").map((a) => String(a.command).length);
    expect(lines.length).toBeGreaterThan(3);
    // sshd hands the line to the login shell as one argument: Linux takes 128 KiB
    expect(Math.max(...lines)).toBeLessThan(128 * 1024);
    // An existing file is never written over; the first stays whole.
    await expect(uploadFile(client, "QUJD", "png", 1234)).rejects.toMatch(/Upload failed/);
    expect(readFileSync(path).equals(bytes)).toBe(true);
    // A folder that is a link (to anywhere) is refused.
    rmSync(folder, { recursive: true });
    mkdirSync(join(sshd.remoteHome, "elsewhere"));
    symlinkSync(join(sshd.remoteHome, "elsewhere"), folder);
    await expect(uploadFile(client, "QUJD", "png", 99)).rejects.toMatch(/not a private folder/);
    rmSync(folder);
  });

  it("uploads several chunks at once, reports progress and leaves no partial file", async () => {
    const client = await connected();
    const folder = join(sshd.remoteHome, ".cache", "plvr-images");
    rmSync(folder, { recursive: true, force: true });
    const bytes = randomBytes(1_000_000);
    const seen: number[] = [];
    const path = await uploadFile(client, bytes.toString("base64"), "png", 5678, {
      onProgress: (written, total) => {
        expect(total).toBe(bytes.length);
        seen.push(written);
      },
    });
    expect(readFileSync(path).equals(bytes)).toBe(true);
    expect(seen.length).toBeGreaterThan(5);
    expect(seen).toEqual([...seen].sort((a, b) => a - b));
    expect(seen.at(-1)).toBe(bytes.length);
    expect(readdirSync(folder)).toEqual(["plvr-5678.png"]);

    // Stopped halfway (the tab went away): nothing is left.
    const stop = new AbortController();
    const stopped = uploadFile(client, bytes.toString("base64"), "png", 5679, {
      signal: stop.signal,
      onProgress: () => stop.abort(),
    });
    await expect(stopped).rejects.toBe("Upload cancelled");
    expect(readdirSync(folder)).toEqual(["plvr-5678.png"]);
  });

  it("an upload says why it failed: a full disk as dd said it, a lost connection as such", async () => {
    const client = await connected();
    // A cache directory on a filesystem of 64 KiB.
    const cache = join(sshd.remoteHome, ".cache");
    rmSync(cache, { recursive: true, force: true });
    mkdirSync(cache, { recursive: true });
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", cache]);
    try {
      await expect(
        uploadFile(client, randomBytes(400_000).toString("base64"), "png", 7001),
      ).rejects.toMatch(/^Upload failed: dd: .*No space left on device/);
    } finally {
      execFileSync("umount", [cache]);
    }
    const upload = uploadFile(client, randomBytes(2_000_000).toString("base64"), "png", 7002, {
      onProgress: () => sshd.dropConnections(),
    });
    await expect(upload).rejects.toBe("Upload failed: the connection to the server was lost");
  });

  it("a partial file left by a page that went away is removed on the server", async () => {
    // A page of its own, on a bridge that ends in the middle of the upload.
    const page = startBridgePlatform({ HOME: sshd.clientHome });
    setPlatform(page);
    const folder = join(sshd.remoteHome, ".cache", "plvr-images");
    rmSync(folder, { recursive: true, force: true });
    try {
      const client = new SshClient();
      await client.connect(sshd.host, sshd.port, sshd.username, keyAuth, "server-9");
      const upload = uploadFile(client, randomBytes(3_000_000).toString("base64"), "png", 4321, {
        partIdleLimit: 4,
        onProgress: () => void page.process.kill("SIGKILL"),
      });
      await expect(upload).rejects.toBeTruthy();
    } finally {
      setPlatform(rec);
      await page.close();
    }
    expect(readdirSync(folder)).toEqual(["plvr-4321.png.part"]);
    await waitFor("the partial file's removal", () => readdirSync(folder).length === 0, 15_000);
  });

  it("lists nothing without a tmux server, then ensures its own session", async () => {
    const client = await connected("server-5");
    expect(await client.tmuxListSessions()).toEqual([]);
    expect(await client.tmuxListWindows()).toEqual([]);
    expect(await client.tmuxEnsureSession(100, 30)).toBe("plvr-server-5");
    const [only, ...more] = await client.tmuxListSessions();
    expect(more).toEqual([]);
    expect(only).toEqual({
      name: "plvr-server-5",
      windows: 1,
      attached: false,
      id: sshd.tmux("display-message", "-p", "-t", "=plvr-server-5:", "#{session_id}").trim(),
      pid: sshd.tmux("display-message", "-p", "#{pid}").trim(),
    });
    expect(
      sshd
        .tmux("display-message", "-p", "-t", "plvr-server-5", "#{window_width}x#{window_height}")
        .trim(),
    ).toBe("100x30");
    expect(sshd.tmux("show-options", "-t", "plvr-server-5", "window-size").trim()).toBe(
      "window-size latest",
    );
    // with sessions present the first one listed is returned, nothing is created
    sshd.tmux("new-session", "-d", "-s", "aaa-first");
    expect(await client.tmuxEnsureSession(80, 24)).toBe("aaa-first");
    expect((await client.tmuxListSessions()).map((s) => s.name)).toEqual([
      "aaa-first",
      "plvr-server-5",
    ]);
  });

  it("drives windows: new (after a window, in its directory), select, rename, capture, kill", async () => {
    const client = await connected();
    const session = await client.tmuxEnsureSession(80, 24);
    sshd.tmux("send-keys", "-t", `${session}:0`, "cd /tmp && echo capture-marker-1", "Enter");
    await waitFor("the shell's echo", () =>
      sshd.tmux("capture-pane", "-p", "-t", `${session}:0`).includes("capture-marker-1\n"),
    );
    await waitFor(
      "the cd",
      () =>
        sshd.tmux("display-message", "-p", "-t", `${session}:0`, "#{pane_current_path}").trim() ===
        "/tmp",
    );
    const idx = await client.tmuxNewWindow(session, 0);
    expect(idx).toBe(
      sshd.tmux("display-message", "-p", "-t", `${session}:1`, "#{window_id}").trim(),
    );
    expect(
      sshd.tmux("display-message", "-p", "-t", `${session}:1`, "#{pane_current_path}").trim(),
    ).toBe("/tmp");
    const idx2 = await client.tmuxNewWindow(session);
    expect(idx2).toBe(
      sshd.tmux("display-message", "-p", "-t", `${session}:2`, "#{window_id}").trim(),
    );
    let windows = await client.tmuxListWindows(session);
    expect(windows.map((w) => [w.index, w.active])).toEqual([
      [0, false],
      [1, false],
      [2, true],
    ]);

    // Without a tmux client of ours there is nothing to select in: the
    // user's session keeps its window.
    await expect(client.tmuxSelectWindow(session, 0)).rejects.toBe("No shell");
    windows = await client.tmuxListWindows();
    expect(windows.find((w) => w.active)?.index).toBe(2);

    const nasty = `we"ird $HOME \`id\` back\\slash 'single' ; rm -rf /nonexistent`;
    await client.tmuxRenameWindow(session, 1, nasty);
    // tmux shows a window name with its own escapes (\\ and \$): compare with
    // the same name given to tmux directly, without any shell
    sshd.tmux("rename-window", "-t", `${session}:0`, nasty);
    const direct = sshd
      .tmux("display-message", "-p", "-t", `${session}:0`, "#{window_name}")
      .trim();
    expect(direct).toContain("`id`");
    expect(sshd.tmux("display-message", "-p", "-t", `${session}:1`, "#{window_name}").trim()).toBe(
      direct,
    );
    expect((await client.tmuxListWindows(session))[1].name).toBe(direct);

    const capture = await client.tmuxCapture(session, 0);
    expect(capture).toContain("capture-marker-1");
    expect(await client.tmuxCapture(session, 9)).toBe("");
    expect(await client.tmuxCapture("no-such-session", 0)).toBe("");

    await client.tmuxKillWindow(session, 2);
    expect((await client.tmuxListWindows(session)).map((w) => w.index)).toEqual([0, 1]);

    const newName = `renamed "$x" \`y\` \\z 'q'`;
    await client.tmuxRenameSession(session, newName);
    // tmux keeps a session name with its own escapes; the same name given
    // directly (no shell) must come out the same
    sshd.tmux("new-session", "-d", "-s", "ref " + newName);
    const listed = (await client.tmuxListSessions()).map((s) => s.name);
    expect(listed.length).toBe(2);
    const ref = listed.find((n) => n.startsWith("ref "))!;
    const renamed = listed.find((n) => !n.startsWith("ref "))!;
    expect("ref " + renamed).toBe(ref);
    expect(renamed).toContain('"');
    // the listed name is a valid target
    expect((await client.tmuxListWindows(renamed)).length).toBe(2);
    await client.tmuxKillSession(renamed);
    await client.tmuxKillSession(ref);
    expect(await client.tmuxListSessions()).toEqual([]);
  });

  it("no directory or name is read as a tmux format; a rename answers the name tmux stored", async () => {
    const client = await connected();
    const session = await client.tmuxEnsureSession(80, 24);
    // tmux runs "#(…)" jobs from its own environment: `cd` goes to this HOME.
    const pwned = join(sshd.remoteHome, "PWNED");
    const dir = join(sshd.remoteHome, "repo", "#(cd;touch PWNED)");
    mkdirSync(dir, { recursive: true });
    const first = (await client.tmuxListWindows(session))[0].id!;
    const pathOf = (target: string) =>
      sshd.tmux("display-message", "-p", "-t", target, "#{pane_current_path}");
    sshd.tmux("send-keys", "-t", first, `cd '${dir}'`, "Enter");
    await waitFor("the cd", () => pathOf(first) === dir + "\n");
    const id = String(await client.tmuxNewWindow(session, first));
    expect(pathOf(id)).toBe(dir + "\n");

    let name = session;
    for (const [given, stored] of [
      [`#(touch ${pwned})`, `#(touch ${pwned})`],
      ["#{session_id} ## #S", "#{session_id} ## #S"],
      ["v1.2", "v1_2"],
    ]) {
      name = await client.tmuxRenameSession(name, given);
      expect(name).toBe(stored);
      expect(sshd.tmux("list-sessions", "-F", "#{session_name}")).toBe(stored + "\n");
      await client.tmuxRenameWindow(name, id, given);
      expect(sshd.tmux("display-message", "-p", "-t", id, "#{window_name}")).toBe(given + "\n");
    }
    await expect(client.tmuxRenameSession("no-such", "x")).rejects.toBe(
      "tmux rename-session: can't find session: no-such",
    );
    sshd.tmux("new-session", "-d", "-s", "taken");
    await expect(client.tmuxRenameSession(name, "taken")).rejects.toBe(
      "tmux rename-session: duplicate session: taken",
    );
    await new Promise((r) => setTimeout(r, 300));
    expect(existsSync(pwned)).toBe(false);
  });

  it("attaches a shell to tmux, routes its output by session, writes and resizes", async () => {
    const a = await connected("server-1");
    const b = await connected("server-2");
    const session = await a.tmuxEnsureSession(80, 24);
    let outA = "";
    let outB = "";
    expect(await a.attachShell(90, 30, (t) => (outA += t))).toBe(a.shellId);
    expect(a.shellId).toMatch(/^shell-/);
    // Nothing is typed: the terminal runs tmux in place of the login shell.
    expect(rec.callsOf("ssh_shell_write")).toEqual([]);
    const opened = rec.callsOf("ssh_open_shell").at(-1)!;
    const attach = scriptOf(String(opened.command));
    // The session found by exact name; our client's group is its id.
    expect(attach).toContain(`if [ "$n" = 'plvr-server-1' ]; then`);
    expect(attach).toContain(`'new-session' '-t' "$s" '-s' '__plovrin-`);
    // Resolved once tmux lists our client, in a session of our own grouped
    // with the user's; the user's session has no client of ours.
    const own = sshd
      .tmux("list-sessions", "-F", "#{session_name} #{session_group} #{session_attached}")
      .trim()
      .split("\n")
      .filter((l) => l.startsWith("__plovrin-"));
    expect(own).toHaveLength(1);
    const [ownName, group, attachedCount] = own[0].split(" ");
    expect([group, attachedCount]).toEqual([session, "1"]);
    expect(sshd.tmux("list-clients", "-t", session, "-F", "#{client_tty}").trim()).toBe("");
    await a.shellWrite("echo routed-$((6*7))\r");
    await waitFor("the echo through tmux", () => outA.includes("routed-42"));
    expect(outB).toBe("");
    await a.shellResize(100, 35);
    await a.tmuxResizeWindow(session, 100, 35);
    // The window is what the client shows: its rows less tmux's status line.
    await waitFor(
      "the resize",
      () =>
        sshd
          .tmux("display-message", "-p", "-t", session, "#{window_width}x#{window_height}")
          .trim() === "100x34",
    );
    expect(sshd.tmux("list-clients", "-t", ownName, "-F", "#{client_width}x#{client_height}")).toBe(
      "100x35\n",
    );
    // Only our own client is redrawn.
    const refreshes = () =>
      rec
        .callsOf("ssh_exec")
        .map((c) => commandOf(String(c.command)))
        .filter((c) => c.includes("refresh-client"));
    await a.tmuxRefreshSessionClients(session);
    await waitFor("the refresh", () => refreshes().length > 0);
    await new Promise((r) => setTimeout(r, 200));
    const tty = sshd.tmux("list-clients", "-t", ownName, "-F", "#{client_tty}").trim();
    expect(refreshes()).toEqual([`tmux refresh-client -t '${tty}'`]);

    // A second window, shown in our own session only.
    const second = sshd
      .tmux("new-window", "-d", "-P", "-F", "#{window_id}", "-t", `${session}:`)
      .trim();
    await a.tmuxSelectWindow(session, second);
    expect(sshd.tmux("display-message", "-p", "-t", `${ownName}:`, "#{window_id}").trim()).toBe(
      second,
    );
    expect(sshd.tmux("display-message", "-p", "-t", `${session}:`, "#{window_id}").trim()).not.toBe(
      second,
    );

    // b's shell on the same server, in another tmux session: each session's
    // output goes only to its own client's listener
    sshd.tmux("new-session", "-d", "-s", "other", "-x", "80", "-y", "24");
    await b.attachShell(80, 24, (t) => (outB += t), "other");
    await b.shellWrite("echo only-b-$((1+1))\r");
    await waitFor("b's echo", () => outB.includes("only-b-2"));
    await a.shellWrite("echo only-a-$((2+2))\r");
    await waitFor("a's echo", () => outA.includes("only-a-4"));
    await new Promise((r) => setTimeout(r, 200));
    expect(outA).not.toContain("only-b-2");
    expect(outB).not.toContain("only-a-4");
    expect(outB).not.toContain("routed-42");
    await expect(new SshClient().shellWrite("x")).rejects.toBe("No shell");
  });

  it("re-attaching closes the old shell first and keeps receiving output", async () => {
    const a = await connected();
    const session = await a.tmuxEnsureSession(80, 24);
    let out = "";
    await a.attachShell(80, 24, (t) => (out += t));
    const first = a.shellId;
    let second = "";
    await a.attachShell(80, 24, (t) => (second += t), session);
    expect(a.shellId).not.toBe(first);
    expect(rec.callsOf("ssh_shell_close")).toEqual([{ shellId: first }]);
    await a.shellWrite("echo second-$((2+3))\r");
    await waitFor("the second shell's echo", () => second.includes("second-5"));
    expect(a.connected).toBe(true);
  });

  it("an attach whose tmux ends at once fails with what tmux said; the connection stands", async () => {
    const a = await connected();
    const statuses: SshStatusEvent[] = [];
    const stop = await bridge.listen<SshStatusEvent>("ssh-status", (e) => statuses.push(e));
    // no such session: tmux says so and ends, and so does the terminal
    await expect(a.attachShell(80, 24, () => {}, "missing")).rejects.toMatch(
      /^tmux ended: (no server running|can't find session|no sessions|no current target)/,
    );
    await waitFor("shellClosed", () => statuses.some((s) => s.status === "shellClosed"));
    stop();
    expect(a.connected).toBe(true);
    expect(a.shellId).toBeUndefined();
    expect(await a.exec("echo alive")).toBe("alive\n");
    await expect(a.shellWrite("x")).rejects.toBe("No shell");
  });

  it("tmux ending later (detached, session killed) ends the shell and tells its attach", async () => {
    const a = await connected();
    const session = await a.tmuxEnsureSession(80, 24);
    let ended = 0;
    await a.attachShell(
      80,
      24,
      () => {},
      session,
      undefined,
      () => ended++,
    );
    const own = sshd
      .tmux("list-sessions", "-F", "#{session_name}")
      .split("\n")
      .find((n) => n.startsWith("__plovrin-"))!;
    sshd.tmux("detach-client", "-s", own);
    await waitFor("the attach told", () => ended === 1);
    // our session went with our client; the user's stays
    await waitFor("our session gone", () => !sshd.tmux("list-sessions").includes("__plovrin-"));
    expect(sshd.tmux("list-sessions", "-F", "#{session_name}").trim()).toBe(session);
    expect(a.shellId).toBeUndefined();
    expect(a.connected).toBe(true);
  });

  it("a connection ended by the server counts the client as disconnected", async () => {
    const a = await connected();
    const other = await connected("server-9");
    await a.attachShell(80, 24, () => {}, await a.tmuxEnsureSession(80, 24));
    // end a's server process: the connection closes, "disconnected" follows
    // (sh's parent is the login shell, whose parent is sshd's session process)
    await a.exec("kill -TERM $(ps -o ppid= -p $PPID)").catch(() => {});
    await waitFor("disconnected", () => !a.connected);
    expect(a.shellId).toBeDefined(); // the shell id stays
    expect(other.connected).toBe(true);
    await expect(a.exec("true")).rejects.toMatch(/Session not found|closed|channel/i);
    // disconnect closes the shell and the session, and never fails
    rec.calls.length = 0;
    const session = a.sessionId;
    const shell = a.shellId;
    await a.disconnect();
    expect(rec.calls.map((c) => c.cmd)).toEqual(["ssh_shell_close", "ssh_disconnect"]);
    expect(rec.calls[0].args).toEqual({ shellId: shell });
    expect(rec.calls[1].args).toEqual({ sessionId: session });
    expect(a.sessionId).toBeUndefined();
    await a.disconnect();
  });

  it("the pool reuses a connected client and replaces a disconnected one, disconnecting it first", async () => {
    const pool = new SshConnectionPool();
    let changes = 0;
    const unsubscribe = pool.subscribe(() => changes++);
    const [c1, c1b] = await Promise.all([
      pool.getOrConnect("server-1", sshd.host, sshd.port, sshd.username, keyAuth),
      pool.getOrConnect("server-1", sshd.host, sshd.port, sshd.username, keyAuth),
    ]);
    clients.push(c1);
    expect(c1b).toBe(c1);
    expect(rec.callsOf("ssh_connect").length).toBe(1);
    expect(changes).toBe(1);
    expect(await pool.getOrConnect("server-1", "ignored", 1, "x", keyAuth)).toBe(c1);
    expect(pool.getClient("server-1")).toBe(c1);
    expect(pool.getConnectedIds()).toEqual(new Set(["server-1"]));

    // the client comes to count as disconnected (its connection ends)
    await c1.exec("kill -TERM $(ps -o ppid= -p $PPID)").catch(() => {});
    await waitFor("disconnected", () => !c1.connected);
    expect(pool.getClient("server-1")).toBeUndefined();
    expect(pool.getConnectedIds()).toEqual(new Set());
    expect(changes).toBe(1); // no notification for the event

    rec.calls.length = 0;
    const oldSession = c1.sessionId;
    const c2 = await pool.getOrConnect("server-1", sshd.host, sshd.port, sshd.username, keyAuth);
    clients.push(c2);
    expect(c2).not.toBe(c1);
    expect(rec.calls.map((c) => c.cmd)).toEqual(["ssh_disconnect", "ssh_connect"]);
    expect(rec.calls[0].args).toEqual({ sessionId: oldSession });
    expect(c1.sessionId).toBeUndefined();
    expect(pool.getClient("server-1")).toBe(c2);
    expect(changes).toBe(2);

    // a failed connection leaves no client
    const bad = await pool
      .getOrConnect("server-4", sshd.host, sshd.port, sshd.username, {
        PrivateKey: { key: sshd.unknownKey, passphrase: null },
      })
      .catch((e) => e);
    expect(typeof bad).toBe("string");
    expect(pool.getClient("server-4")).toBeUndefined();
    expect(changes).toBe(2);

    rec.calls.length = 0;
    await pool.disconnectClient("server-1");
    expect(rec.calls.map((c) => c.cmd)).toEqual(["ssh_disconnect"]);
    expect(pool.getConnectedIds()).toEqual(new Set());
    expect(changes).toBe(3);
    await pool.disconnectClient("server-1");
    expect(changes).toBe(4);
    unsubscribe();
    await pool.disconnectClient("server-1");
    expect(changes).toBe(4);
  });

  it("connects a saved key server with the credentials from the keychain", async () => {
    const store = new Map<string, string>([
      [keyAccount("server-8"), sshd.encryptedKey],
      [passphraseAccount("server-8"), sshd.keyPassphrase],
    ]);
    const withKeychain = recordingPlatform(rec, {
      keychain_get: (args) => store.get(args.key as string) ?? null,
    });
    setPlatform(withKeychain);
    try {
      const cache = new SecretCache();
      const auth = await resolveServerAuth(
        { id: "server-8", authType: "key", host: sshd.host, username: sshd.username },
        cache,
      );
      expect(auth).toEqual({
        PrivateKey: { key: sshd.encryptedKey, passphrase: sshd.keyPassphrase },
      });
      const pool = new SshConnectionPool();
      const client = await pool.getOrConnect(
        "server-8",
        sshd.host,
        sshd.port,
        sshd.username,
        auth!,
      );
      clients.push(client);
      expect(await client.exec("echo via-keychain")).toBe("via-keychain\n");
      expect(withKeychain.callsOf("keychain_get")).toEqual([
        { key: "server-key-server-8" },
        { key: "server-passphrase-server-8" },
      ]);
    } finally {
      setPlatform(rec);
    }
  });
});
