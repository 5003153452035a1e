// @vitest-environment jsdom
// Agents on a server post to the snippet's address, the server's own
// loopback. The server here is a real sshd inside a network namespace of the
// test's, whose loopback is its own: from there the relay on this machine is
// unreachable, so the snippet's curl, run as the sshd's session, reaches the
// relay only through the forward on the application's SSH connection (the
// real native half, plovrin-bridge, with the real relay).
import { spawn, type ChildProcess } from "node:child_process";
import { render, screen, cleanup, fireEvent } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import {
  createRelayBackend,
  memorySecrets,
  notifyHookUrl,
  type Backend,
  type HookEvent,
} from "../backend";
import { startRelay, until, type RelayProcess } from "../backend/relayFixture";
import { I18nProvider, translate, type Lang } from "../i18n";
import { nativePlatform, setPlatform } from "../platform";
import { startBridgePlatform, type BridgePlatform } from "../platform/testing/bridgePlatform";
import { SshConnectionPool } from "../remote";
import { createNetns, type Netns } from "../remote/testing/netns";
import { startSshd, type SshdFixture } from "../remote/testing/sshd";
import { createPrefStorage, memoryStorage, PLAIN_KEYS, saveServers } from "../store";
import { Sidebar } from "../workspace/components/Sidebar";
import { ForwardSection, forwardNote } from "./ForwardStatus";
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
  let squatter: ChildProcess | undefined;

  const connect = () =>
    pool.getOrConnect(SERVER, sshd.host, sshd.port, sshd.username, {
      PrivateKey: { key: sshd.privateKey, passphrase: null },
    });
  const state = () => store.get(SERVER)?.state;

  beforeAll(async () => {
    ns = createNetns();
    sshd = await startSshd({ netns: { name: ns.name, address: ns.nsAddress } });
    relay = await startRelay();
    bridge = startBridgePlatform({ HOME: sshd.clientHome });
    setPlatform(bridge);
    backend = createRelayBackend({
      url: relay.url,
      storage: memoryStorage(),
      secrets: memorySecrets(),
    });
    uid = (await backend.signInAnonymously()).uid;
    token = (await backend.issueHookToken()).token;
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
    stopFollowing = store.follow(pool);
  }, 60_000);

  afterEach(() => cleanup());

  afterAll(async () => {
    stopFollowing();
    squatter?.kill("SIGKILL");
    await pool.disconnectClient(SERVER);
    await bridge?.close();
    setPlatform(nativePlatform);
    await sshd?.stop();
    await relay?.dispose();
    ns?.remove();
  });

  it("the snippet's curl, run on the server, posts its events to the relay here", async () => {
    expect(notifyHookUrl).toBe("http://127.0.0.1:8787/notifyHook");
    // Nothing on the server's side reaches the relay by itself: neither the
    // snippet's address nor the relay's own port answers there.
    for (const url of [notifyHookUrl, `${relay.url}/`])
      expect(() => ns.exec(["curl", "-sS", "-m", "3", url])).toThrow(/Couldn't connect|refused/);

    const client = await connect();
    await until(() => state() !== "starting" && state() !== undefined, "the forward's answer");
    expect(state()).toBe("forwarding");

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

  it("a taken port on the server is said on the hooks page and in the sidebar, and Retry takes it once free", async () => {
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
    expect(translate("en", "forward_unavailable", { address: "127.0.0.1:8787" })).toBe(
      "127.0.0.1:8787 is not available on this server (the port is in use there, or the server does not allow port forwarding). Hooks from this server will not arrive.",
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
      "Hooks cannot reach the relay: 127.0.0.1:8787 is not available on this server",
    );
    expect(note.textContent).toContain(note.getAttribute("title"));
    cleanup();

    // The port is freed on the server: Retry on the hooks page takes it.
    squatter.kill("SIGKILL");
    await new Promise((r) => squatter!.once("exit", r));
    page("en");
    fireEvent.click(await screen.findByRole("button", { name: "Retry" }));
    await until(() => state() === "forwarding", "the forward after Retry");
    expect((await screen.findByTestId("forward")).textContent).toContain(
      "Forwarding 127.0.0.1:8787",
    );
  }, 60_000);
});
