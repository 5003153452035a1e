// @vitest-environment jsdom
// Agents on a server post to the snippet's address, the server's own
// loopback. The server here is a real sshd inside a network namespace of the
// test's, whose loopback is its own: from there the relay on this machine is
// unreachable, so the snippet's curl, run as the sshd's session, reaches the
// relay only through the forward on the application's SSH connection (the
// real native half, plovrin-bridge, with the real relay and its hook socket).
// Another user of that server (a test user, run there with runuser) can
// connect to the forwarded port too: what it can do there is bounded.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { render, screen, cleanup } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import {
  createRelayBackend,
  memorySecrets,
  notifyHookUrl,
  type Backend,
  type HookEvent,
} from "../backend";
import { startRelay, until, type RelayProcess } from "../backend/testing/relay";
import { I18nProvider, translate, type Lang } from "../i18n";
import { nativePlatform, setPlatform } from "../platform";
import { startBridgePlatform, type BridgePlatform } from "../platform/testing/bridgePlatform";
import { SshConnectionPool } from "../remote";
import { createNetns, type Netns } from "../remote/testing/netns";
import { addUser, removeUser, startSshd, type SshdFixture } from "../remote/testing/sshd";
import { createPrefStorage, memoryStorage, PLAIN_KEYS, saveServers } from "../store";
import { Sidebar } from "../workspace/components/Sidebar";
import { ForwardSection, forwardNote } from "./ForwardStatus";
import { gateForwards, type ForwardGate } from "./forwardGate";
import { forwardPlan, RelayForwards } from "./relayForward";
import { hookCommandLine } from "./snippet";
import { canRunHere } from "../testing/available";

const canRun = canRunHere(
  "relay forward tests",
  "bridge",
  "relay",
  "sshd",
  "netns",
  "/usr/bin/curl",
  "/usr/sbin/runuser",
);

const SERVER = "server-1";
const remotePort = Number(new URL(notifyHookUrl).port);

describe.skipIf(!canRun)("agents on a server reach the relay through the forward", () => {
  let ns: Netns;
  let sshd: SshdFixture;
  let relay: RelayProcess;
  let bridge: BridgePlatform;
  let backend: Backend;
  let uid: string;
  let token: string;
  const pool = new SshConnectionPool();
  let store: RelayForwards;
  let stopFollowing = () => {};
  let gate: ForwardGate;
  let squatter: ChildProcess | undefined;
  let runtimeDir: string;
  // Another user of the server, as whom the abuse runs there.
  const other = `plvrfwd-${process.pid}`;
  const asOther = (args: string[], timeoutMs = 20_000) =>
    ns.exec(["/usr/sbin/runuser", "-u", other, "--", ...args], { timeoutMs });
  // The HTTP status curl gets on the server's 127.0.0.1:8787, as the other user.
  const statusAsOther = (method: string, path: string, headers: string[] = [], body = "{}") =>
    asOther([
      "curl",
      "-sS",
      "-m",
      "5",
      "-o",
      "/dev/null",
      "-w",
      "%{http_code}",
      "-X",
      method,
      ...headers.flatMap((h) => ["-H", h]),
      ...(method === "POST" ? ["--data-binary", body] : []),
      `http://127.0.0.1:${remotePort}${path}`,
    ]);

  const connect = () =>
    pool.getOrConnect(SERVER, sshd.host, sshd.port, sshd.username, {
      PrivateKey: { key: sshd.privateKey, passphrase: null },
    });
  const state = () => store.get(SERVER)?.state;

  beforeAll(async () => {
    ns = createNetns();
    sshd = await startSshd({ netns: { name: ns.name, address: ns.nsAddress } });
    addUser(other, "/bin/sh");
    // The user's private runtime directory, where the host finds the relay's hook socket.
    runtimeDir = mkdtempSync(join(tmpdir(), "plvr-run-"));
    relay = await startRelay(undefined, [
      "--hook-socket",
      join(runtimeDir, "plovrin-relay", "hooks.sock"),
    ]);
    bridge = startBridgePlatform({ HOME: sshd.clientHome, XDG_RUNTIME_DIR: runtimeDir });
    setPlatform(bridge);
    backend = createRelayBackend({
      url: relay.url,
      storage: memoryStorage(),
      secrets: memorySecrets(),
    });
    uid = (await backend.signInAnonymously()).uid;
    await saveServers([
      {
        id: SERVER,
        name: "ns-server",
        host: sshd.host,
        port: sshd.port,
        username: sshd.username,
        authType: "privateKey",
        createdAt: 1,
      },
    ]);
    // The snippet's own address on the server, the relay's free port here.
    store = new RelayForwards(forwardPlan(notifyHookUrl, relay.url));
    gate = gateForwards(backend, store);
    stopFollowing = store.follow(pool);
  }, 60_000);

  afterEach(() => cleanup());

  afterAll(async () => {
    stopFollowing();
    gate?.stop();
    squatter?.kill("SIGKILL");
    await pool.disconnectClient(SERVER);
    await bridge?.close();
    setPlatform(nativePlatform);
    await sshd?.stop();
    await relay?.dispose();
    ns?.remove();
    removeUser(other);
    if (runtimeDir) rmSync(runtimeDir, { recursive: true, force: true });
  });

  it("the snippet's curl, run on the server, posts its events to the relay here", async () => {
    expect(notifyHookUrl).toBe("http://127.0.0.1:8787/notifyHook");
    // Nothing on the server's side reaches the relay by itself: neither the
    // snippet's address nor the relay's own port answers there.
    for (const url of [notifyHookUrl, `${relay.url}/`])
      expect(() => ns.exec(["curl", "-sS", "-m", "3", url])).toThrow(/Couldn't connect|refused/);

    const client = await connect();
    // No hook token yet: nothing on the server can post, so no forward is asked for.
    await new Promise((r) => setTimeout(r, 1500));
    expect(state()).toBeUndefined();
    expect(() => ns.exec(["curl", "-sS", "-m", "3", notifyHookUrl])).toThrow(
      /Couldn't connect|refused/,
    );
    // Nor with a token while hooks are turned off.
    const off = new RelayForwards(forwardPlan(notifyHookUrl, relay.url));
    const offGate = gateForwards(backend, off, () => true);
    const stopOff = off.follow(pool);
    token = (await backend.issueHookToken()).token;
    gate.tokensListed((await backend.listHookTokens()).length); // as the hooks page does
    await until(() => state() !== "starting" && state() !== undefined, "the forward's answer");
    expect(state()).toBe("forwarding");
    offGate.tokensListed(1);
    expect(off.get(SERVER)).toBeUndefined();
    stopOff();
    offGate.stop();

    let events: HookEvent[] = [];
    const stop = backend.listenHookEvents(
      uid,
      (answer) => (events = answer.events),
      () => {},
    );
    try {
      // The snippet's command line exactly as the hooks page gives it, fed the
      // hook's JSON on its standard input, as Claude Code runs it.
      const post = (name: string, message: string) =>
        `printf '%s' '{"hook_event_name":"${name}","message":"${message}"}' | ${hookCommandLine(token)}`;
      const answer = await client.exec(post("Stop", "one"));
      expect(JSON.parse(answer)).toMatchObject({ ok: true });
      await until(() => events.some((e) => e.event === "Stop"), "the Stop event at the relay");

      // Many agents at once: each post arrives, each answer comes back whole.
      const many = Array.from(
        { length: 16 },
        (_, i) => `(${post("Notification", `n${i}`)}; echo) &`,
      );
      const answers = await client.exec(`${many.join(" ")} wait`);
      // (Their lines may interleave: count the answers, not the lines.)
      expect(answers.match(/"ok":true/g), answers).toHaveLength(16);
      await until(
        () => events.filter((e) => e.event === "Notification").length === 16,
        "the sixteen events",
      );
      const messages = events
        .filter((e) => e.event === "Notification")
        .map((e) => e.payload.message)
        .sort();
      expect(messages).toEqual(Array.from({ length: 16 }, (_, i) => `n${i}`).sort());
    } finally {
      stop();
    }
  }, 60_000);

  it("another user of the server reaches nothing of the relay but the hook post", async () => {
    expect(state()).toBe("forwarding");
    const bearer = (t: string) => [`Authorization: Bearer ${t}`, "Content-Type: application/json"];
    const idToken = await backend.getIdToken();
    const cases: [string, string, string[], string][] = [
      ["POST", "/auth/anonymous", [], "404"],
      ["POST", "/auth/refresh", bearer(idToken), "404"],
      ["POST", "/functions/issueHookToken", bearer(idToken), "404"],
      ["POST", "/functions/listHookTokens", bearer(idToken), "404"],
      ["GET", "/events/stream", bearer(idToken), "404"],
      ["POST", "/notifyHook", bearer("forged-token"), "401"],
    ];
    for (const [method, path, headers, expected] of cases)
      expect(statusAsOther(method, path, headers), `${method} ${path}`).toBe(expected);
    // The one thing it may do, with a real token, is post a hook event.
    expect(statusAsOther("POST", "/notifyHook", bearer(token), '{"hook_event_name":"Stop"}')).toBe(
      "200",
    );
  }, 60_000);

  it("idle and stalled clients are cut within seconds, and a real post is served beside 300 of them", async () => {
    const client = pool.getClient(SERVER)!;
    // 300 connections that send nothing and 40 that send part of a post and
    // then nothing, held by the other user; it reports when the forward has
    // closed every one of them.
    const script = [
      "import socket, select, sys, time",
      `port = ${remotePort}`,
      "socks = [socket.create_connection(('127.0.0.1', port)) for _ in range(300)]",
      "for _ in range(40):",
      "    s = socket.create_connection(('127.0.0.1', port))",
      "    s.sendall(b'POST /notifyHook HTTP/1.1\\r\\nHost: x\\r\\nContent-Length: 60000\\r\\n\\r\\n' + b'{' * 100)",
      "    socks.append(s)",
      "print('open', flush=True)",
      "t0 = time.time(); closed = set()",
      "while len(closed) < len(socks) and time.time() - t0 < 30:",
      "    r, _, _ = select.select([s for s in socks if s not in closed], [], [], 0.5)",
      "    for s in r:",
      "        try: d = s.recv(65536)",
      "        except OSError: d = b''",
      "        if not d: closed.add(s)",
      "print('closed %d of %d in %.1f' % (len(closed), len(socks), time.time() - t0), flush=True)",
    ].join("\n");
    const abuser = spawn("/usr/sbin/ip", [
      "netns",
      "exec",
      ns.name,
      "/usr/sbin/runuser",
      "-u",
      other,
      "--",
      "python3",
      "-c",
      script,
    ]);
    let out = "";
    abuser.stdout.on("data", (d: Buffer) => (out += d.toString()));
    abuser.stderr.on("data", (d: Buffer) => (out += d.toString()));
    const exited = new Promise((r) => abuser.once("exit", r));
    await until(() => out.includes("open") || abuser.exitCode !== null, "the idle clients", 30_000);
    expect(out).toContain("open");

    const post = `printf '%s' '{"hook_event_name":"Notification","message":"beside idle"}' | ${hookCommandLine(token)}`;
    const answer = await client.exec(post);
    expect(JSON.parse(answer)).toMatchObject({ ok: true });

    await exited;
    const closed = /closed (\d+) of (\d+) in ([\d.]+)/.exec(out);
    expect(closed, out).not.toBeNull();
    expect(closed![1]).toBe(closed![2]);
    // Nothing moves on them: cut after a few seconds, not held for good.
    expect(Number(closed![3])).toBeLessThan(15);
    // And the forward serves on.
    expect(JSON.parse(await client.exec(post))).toMatchObject({ ok: true });
  }, 90_000);

  it("a second connection to the server takes the forward over when the one holding it drops", async () => {
    expect(state()).toBe("forwarding");
    const pool2 = new SshConnectionPool();
    const store2 = new RelayForwards(forwardPlan(notifyHookUrl, relay.url), undefined, [], 500);
    store2.setWanted(true);
    const stop2 = store2.follow(pool2);
    try {
      const client2 = await pool2.getOrConnect("server-2", sshd.host, sshd.port, sshd.username, {
        PrivateKey: { key: sshd.privateKey, passphrase: null },
      });
      const state2 = () => store2.get("server-2")?.state;
      await until(() => state2() === "unavailable", "the second connection refused the port");
      await pool.disconnectClient(SERVER);
      // No Retry: the second connection asks again by itself.
      await until(() => state2() === "forwarding", "the forward taken over", 20_000);
      const answer = await client2.exec(
        `printf '%s' '{"hook_event_name":"Stop"}' | ${hookCommandLine(token)}`,
      );
      expect(JSON.parse(answer)).toMatchObject({ ok: true });
    } finally {
      stop2();
      await pool2.disconnectClient("server-2");
    }
  }, 60_000);

  it("a port another program holds on the server is said on the hooks page and in the sidebar, and taken once free", async () => {
    await pool.disconnectClient(SERVER);
    // Something else holds the snippet's port on the server (once the old
    // connection's listener is gone).
    squatter = spawn("/usr/sbin/ip", [
      "netns",
      "exec",
      ns.name,
      "python3",
      "-c",
      [
        "import socket, sys, time",
        "s = socket.socket()",
        // (the earlier posts left the port's closed connections waiting)
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)",
        "for _ in range(200):",
        "    try:",
        `        s.bind(('127.0.0.1', ${remotePort})); break`,
        "    except OSError: time.sleep(0.05)",
        "else: sys.exit(1)",
        "s.listen(1); print('ready', flush=True); time.sleep(120)",
      ].join("\n"),
    ]);
    await new Promise<void>((resolve, reject) => {
      squatter!.stdout!.on("data", (d: Buffer) => d.toString().includes("ready") && resolve());
      squatter!.once("exit", () => reject(new Error("the port could not be taken")));
    });

    await connect();
    await until(() => state() !== "starting" && state() !== undefined, "the forward's answer");
    expect(state()).toBe("unavailable");

    const page = (lang: Lang) => {
      const prefs = createPrefStorage(memoryStorage({ [PLAIN_KEYS.languagePref]: lang }));
      return render(
        <I18nProvider storage={prefs}>
          <ForwardSection store={store} notifyHookUrl={notifyHookUrl} />
        </I18nProvider>,
      );
    };
    for (const lang of ["en", "ja"] as const) {
      const view = page(lang);
      const row = await screen.findByTestId("forward");
      expect(row.textContent).toContain("ns-server");
      expect(row.textContent).toContain(
        translate(lang, "forward_unavailable", { address: "127.0.0.1:8787" }),
      );
      view.unmount();
    }
    expect(translate("en", "forward_unavailable", { address: "127.0.0.1:8787" })).toContain(
      "Another program on this server holds 127.0.0.1:8787",
    );
    expect(translate("en", "forward_unavailable", { address: "127.0.0.1:8787" })).toContain(
      "their bearer token and payload included, reach that program",
    );

    const prefs = createPrefStorage(memoryStorage({ [PLAIN_KEYS.languagePref]: "en" }));
    render(
      <I18nProvider storage={prefs}>
        <Sidebar
          tabs={[]}
          servers={[
            {
              id: SERVER,
              name: "ns-server",
              host: sshd.host,
              port: sshd.port,
              username: sshd.username,
              authType: "privateKey",
              createdAt: 1,
            },
          ]}
          activeTabId={null}
          width={240}
          busyByTab={{}}
          isServerConnected={(id) => pool.getClient(id) !== undefined}
          serverNote={(id) => forwardNote(store, id, (key, values) => translate("en", key, values))}
          settingsActive={false}
          onOpenTab={() => {}}
          onTabMenu={() => {}}
          onNewWindow={() => {}}
          onDisconnect={() => {}}
          onReconnect={() => {}}
          onNewLocal={() => {}}
          onSettings={() => {}}
          onWidthChange={() => {}}
        />
      </I18nProvider>,
    );
    const note = await screen.findByTestId("server-note");
    expect(note.getAttribute("title")).toBe(
      "Another program holds 127.0.0.1:8787 on this server: hook posts, bearer token included, go to it",
    );
    expect(note.textContent).toContain(note.getAttribute("title"));
    cleanup();

    // The port is freed on the server: the connection takes it by itself.
    squatter.kill("SIGKILL");
    await new Promise((r) => squatter!.once("exit", r));
    page("en");
    await until(() => state() === "forwarding", "the forward once the port is free", 20_000);
    expect((await screen.findByTestId("forward")).textContent).toContain(
      "Forwarding 127.0.0.1:8787",
    );
  }, 60_000);
});
