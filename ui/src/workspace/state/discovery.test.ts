import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { nativePlatform, setPlatform } from "../../platform";
import { FakeClient, makeController, server, settle, quietPlatform } from "./testing/fakes";
import type { FakePlatform } from "../../platform/testing/fakePlatform";

let host: FakePlatform;
beforeEach(() => {
  vi.useFakeTimers();
  host = quietPlatform();
  setPlatform(host);
});
afterEach(() => {
  setPlatform(nativePlatform);
  vi.useRealTimers();
});

describe("automatic connection", () => {
  it("connects servers one after another and skips those not to be connected", async () => {
    const { ws, pool } = makeController();
    let finishFirst!: () => void;
    pool.connecting.a = (c) => new Promise<FakeClient>((r) => (finishFirst = () => r(c)));
    const auth = vi.fn(async (s: { id: string }) => (s.id === "nokey" ? null : { Password: "p" }));
    Object.assign(ws, { resolveAuth: auth });
    ws.start();
    ws.setServers([
      server("a"),
      server("off", { autoConnect: false }),
      server("nokey"),
      server("b"),
    ]);
    await settle();
    expect(pool.log).toEqual(["connect a"]);
    finishFirst();
    await settle();
    expect(pool.log).toEqual(["connect a", "connected a", "connect b", "connected b"]);
    expect(auth.mock.calls.map(([s]) => s.id)).toEqual(["a", "nokey", "b"]);
    expect([...ws.snapshot.connectedServerIds].sort()).toEqual(["a", "b"]);
    ws.dispose();
  });

  it("an Ask-each-time server whose prompt was cancelled is asked again only when the user connects", async () => {
    const { ws, pool } = makeController();
    const auth = vi.fn(async (s: { id: string }) => (s.id === "ask" ? null : { Password: "p" }));
    Object.assign(ws, { resolveAuth: auth });
    ws.start();
    const ask = server("ask", { authType: "passwordPrompt" });
    ws.setServers([ask]);
    await settle();
    expect(auth).toHaveBeenCalledTimes(1);
    ws.setServers([ask, server("other")]); // the list changes: no new question
    await settle();
    expect(auth.mock.calls.map(([s]) => s.id)).toEqual(["ask", "other"]);
    await ws.reconnectServer(ask);
    expect(auth).toHaveBeenCalledTimes(3);
    expect(pool.log).toEqual(["connect other", "connected other"]);
    ws.dispose();
  });

  it("a connection that hangs holds up the next server for 3 s at most, and counts once it stands", async () => {
    const { ws, pool } = makeController();
    let finishFirst!: () => void;
    pool.connecting.a = (c) => new Promise<FakeClient>((r) => (finishFirst = () => r(c)));
    ws.start();
    ws.setServers([server("a"), server("b")]);
    await settle();
    vi.advanceTimersByTime(2_999);
    await settle();
    expect(pool.log).toEqual(["connect a"]);
    vi.advanceTimersByTime(1);
    await settle();
    expect(pool.log).toEqual(["connect a", "connect b", "connected b"]);
    expect([...ws.snapshot.connectedServerIds]).toEqual(["b"]);
    finishFirst();
    await settle();
    expect([...ws.snapshot.connectedServerIds].sort()).toEqual(["a", "b"]);
    ws.dispose();
  });

  it("a failed connection is logged and the next server is still tried", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { ws, pool } = makeController();
    pool.connecting.a = async () => {
      throw "Authentication failed";
    };
    ws.start();
    ws.setServers([server("a"), server("b")]);
    await settle();
    expect(warn).toHaveBeenCalledWith("Connect failed: name-a", "Authentication failed");
    expect([...ws.snapshot.connectedServerIds]).toEqual(["b"]);
    warn.mockRestore();
    ws.dispose();
  });
});

describe("remote discovery", () => {
  async function connected() {
    const made = makeController();
    made.ws.start();
    made.ws.setServers([server("s")]);
    await settle();
    return { ...made, client: made.pool.clients.get("s")! };
  }

  it("creates the client's own session once, sized to the terminal", async () => {
    const { ws, client, terminal } = await connected();
    terminal.size = { cols: 133, rows: 41 };
    expect(client.log.filter((l) => l.startsWith("ensure"))).toEqual(["ensure 100x30"]);
    expect(ws.snapshot.tabs.map((t) => t.id)).toEqual(["s:plvr-s:0"]);
    delete client.sessions["plvr-s"]; // the user kills it
    await ws.discovery.discoverRemote();
    expect(client.log.filter((l) => l.startsWith("ensure"))).toHaveLength(1);
    expect(ws.snapshot.tabs).toEqual([]);
    await ws.forgetServer("s");
    await ws.reconnectServer(ws.servers[0]);
    await settle();
    const again = ws.getClient("s") as FakeClient;
    expect(again.log.filter((l) => l.startsWith("ensure"))).toEqual(["ensure 133x41"]);
    ws.dispose();
  });

  it("opens a server's windows on its first pass only; a closed window stays closed", async () => {
    const { ws, client } = await connected();
    client.sessions = {
      work: [
        { index: 1, name: "vim" },
        { index: 2, name: "" },
      ],
    };
    ws.closeTab("s:plvr-s:0");
    vi.advanceTimersByTime(10_000);
    await settle();
    // The own session's pass already opened the server once.
    expect(ws.snapshot.tabs.map((t) => t.id)).toEqual(["s:work:1", "s:work:2"]);
    expect(ws.snapshot.openTabIds).toEqual([]);

    await ws.forgetServer("s");
    await ws.reconnectServer(ws.servers[0]);
    const fresh = ws.getClient("s") as FakeClient;
    fresh.sessions = {
      work: [
        { index: 1, name: "vim" },
        { index: 2, name: "" },
      ],
    };
    await ws.discovery.discoverRemote();
    expect(ws.snapshot.openTabIds).toEqual(["s:work:1", "s:work:2"]);
    expect(ws.snapshot.tabs[0]).toMatchObject({
      serverId: "s",
      sessionName: "work",
      windowIndex: 1,
      windowName: "vim",
      serverName: "name-s",
    });
    ws.closeTab("s:work:2");
    fresh.sessions.work.push({ index: 3, name: "new" });
    await ws.discovery.discoverRemote();
    expect(ws.snapshot.tabs.map((t) => t.id)).toEqual(["s:work:1", "s:work:2", "s:work:3"]);
    expect(ws.snapshot.openTabIds).toEqual(["s:work:1"]);
    ws.dispose();
  });

  it("a dragged tab keeps its place across passes", async () => {
    const { ws, client } = await connected();
    client.sessions = {
      work: [
        { index: 0, name: "a" },
        { index: 1, name: "b" },
      ],
    };
    await ws.discovery.discoverRemote();
    ws.reorderTab("s:work:1", "s:work:0");
    client.sessions.work.push({ index: 2, name: "c" });
    vi.advanceTimersByTime(10_000);
    await settle();
    expect(ws.snapshot.tabs.map((t) => t.id)).toEqual(["s:work:1", "s:work:0", "s:work:2"]);
    ws.dispose();
  });

  it("stored index-based open ids are converted on the server's first pass only", async () => {
    const { ws, client } = await connected();
    ws.setOpenTabIds(() => ["s:work:1"]);
    client.sessions = {
      work: [{ index: 0, name: "a", id: "@3" } as { index: number; name: string }],
    };
    await ws.discovery.discoverRemote();
    // No window had index 1 then; one that takes it later is not the stored tab.
    client.sessions.work.push({ index: 1, name: "later", id: "@8" } as {
      index: number;
      name: string;
    });
    await ws.discovery.discoverRemote();
    expect(ws.snapshot.tabs.map((t) => t.id)).toContain("s:work:@8");
    expect(ws.snapshot.openTabIds).not.toContain("s:work:@8");
    ws.dispose();
  });

  it("a server that stops counting as connected loses its tabs within the refresh and a pass", async () => {
    const { ws, client } = await connected();
    client.sessions = { work: [{ index: 0, name: "" }] };
    await ws.discovery.discoverRemote();
    expect(ws.snapshot.tabs).toHaveLength(1);
    client.connected = false;
    vi.advanceTimersByTime(2_000);
    await settle();
    expect(ws.snapshot.connectedServerIds.size).toBe(0);
    expect(ws.snapshot.tabs).toEqual([]);
    ws.dispose();
  });

  it("a server that does not answer keeps its tabs, is named, and holds up no other", async () => {
    const { ws, pool } = makeController();
    ws.start();
    ws.setServers([server("a"), server("b")]);
    await settle();
    const a = pool.clients.get("a")!;
    const b = pool.clients.get("b")!;
    a.sessions = { work: [{ index: 0, name: "" }] };
    b.sessions = { dev: [{ index: 0, name: "" }] };
    await ws.discovery.discoverRemote();
    expect(ws.snapshot.tabs.map((t) => t.id)).toEqual(["a:work:0", "b:dev:0"]);
    // a's listing hangs; b gets a new window meanwhile.
    let answerA!: (listing: Awaited<ReturnType<FakeClient["tmuxListing"]>>) => void;
    const listingA = vi
      .spyOn(a, "tmuxListing")
      .mockImplementation(() => new Promise((resolve) => (answerA = resolve)));
    b.sessions.dev.push({ index: 1, name: "" });
    void ws.discovery.discoverRemote();
    await settle();
    expect(ws.snapshot.tabs.map((t) => t.id)).toEqual(["a:work:0", "b:dev:0", "b:dev:1"]);
    // The next passes do not ask a again while it owes its answer.
    vi.advanceTimersByTime(20_000);
    await settle();
    expect(listingA).toHaveBeenCalledTimes(1);
    answerA([]);
    await settle();
    expect(ws.snapshot.tabs.map((t) => t.id)).toEqual(["b:dev:0", "b:dev:1"]);
    // A listing that fails (timed out, refused) keeps the tabs as they were.
    listingA.mockRestore();
    a.sessions = { work: [{ index: 0, name: "" }] };
    await ws.discovery.discoverRemote();
    // (new windows of a server go after its last tab; a has none left)
    expect(ws.snapshot.tabs.map((t) => t.id)).toEqual(["b:dev:0", "b:dev:1", "a:work:0"]);
    expect(ws.snapshot.silentServers).toEqual(new Set());
    a.listingError = "tmux did not answer within 10s: list-sessions";
    delete b.sessions.dev;
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await ws.discovery.discoverRemote();
    expect(ws.snapshot.tabs.map((t) => t.id)).toEqual(["a:work:0"]);
    expect(ws.snapshot.silentServers).toEqual(new Set(["a"]));
    a.listingError = null;
    await ws.discovery.discoverRemote();
    expect(ws.snapshot.silentServers).toEqual(new Set());
    vi.restoreAllMocks();
    ws.dispose();
  });

  it("a pass asked for during a listing lists again after it; the timer's passes do not", async () => {
    const { ws, client } = await connected();
    client.sessions = { work: [{ index: 0, name: "" }] };
    await ws.discovery.discoverRemote();
    let answer!: (listing: Awaited<ReturnType<FakeClient["tmuxListing"]>>) => void;
    const real = client.tmuxListing.bind(client);
    const listing = vi
      .spyOn(client, "tmuxListing")
      .mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)))
      .mockImplementation(real);
    vi.advanceTimersByTime(10_000); // the timer's pass starts a listing
    await settle();
    // A new window is made while that listing is on its way.
    const taken = await real();
    client.sessions.work.push({ index: 1, name: "" });
    const asked = ws.discovery.discoverRemote();
    const again = ws.discovery.discoverRemote();
    vi.advanceTimersByTime(10_000); // joins the running listing
    await settle();
    expect(listing).toHaveBeenCalledTimes(1);
    answer(taken);
    await Promise.all([asked, again]);
    expect(listing).toHaveBeenCalledTimes(2);
    expect(ws.snapshot.tabs.map((t) => t.id)).toEqual(["s:work:0", "s:work:1"]);
    vi.restoreAllMocks();
    ws.dispose();
  });

  it("a session renamed outside keeps its tabs by id while another server does not answer", async () => {
    const { ws, pool } = makeController();
    ws.start();
    ws.setServers([server("a"), server("b")]);
    await settle();
    const a = pool.clients.get("a")!;
    const b = pool.clients.get("b")!;
    a.sessions = { work: [{ index: 0, name: "" }] };
    a.sessionIds = { work: { id: "$2", pid: "77" } };
    b.sessions = { dev: [{ index: 0, name: "" }] };
    await ws.discovery.discoverRemote();
    expect(ws.snapshot.tabs.find((t) => t.id === "a:work:0")).toMatchObject({
      tmuxSessionId: "$2",
      tmuxPid: "77",
    });
    ws.openTab("a:work:0");
    ws.setActiveTabId("a:work:0");
    b.listingError = "tmux did not answer within 10s: list-sessions";
    a.sessions = { main: a.sessions.work };
    a.sessionIds = { main: { id: "$2", pid: "77" } };
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await ws.discovery.discoverRemote();
    expect(ws.snapshot.tabs.map((t) => t.id)).toEqual(["a:main:0", "b:dev:0"]);
    expect(ws.snapshot.activeTabId).toBe("a:main:0");
    expect(ws.snapshot.openTabIds).toContain("a:main:0");
    expect(ws.snapshot.silentServers).toEqual(new Set(["b"]));
    // The same name on a restarted server (another pid) is another session.
    a.sessions = { other: a.sessions.main };
    a.sessionIds = { other: { id: "$2", pid: "78" } };
    await ws.discovery.discoverRemote();
    expect(ws.snapshot.tabs.map((t) => t.id)).toEqual(["b:dev:0", "a:other:0"]);
    vi.restoreAllMocks();
    ws.dispose();
  });

  it("lists a server's sessions once a pass, twice only around creating its own", async () => {
    const { ws, client } = await connected();
    expect(client.log.filter((l) => l === "listing")).toHaveLength(2); // empty, ensure, again
    client.log = [];
    await ws.discovery.discoverRemote();
    expect(client.log.filter((l) => l === "listing")).toHaveLength(1);
    ws.dispose();
  });
});

describe("local discovery", () => {
  it("adds unopened tabs for new sessions and drops gone ones; a failed listing changes nothing", async () => {
    const { ws } = makeController({ "ui:openTabIds": '["local-tmux:b"]' });
    let listing: unknown = [
      { name: "a", windows: 1, attached: false },
      { name: "b", windows: 2, attached: true },
    ];
    host.answers.tmux_local_list_sessions = () => {
      if (listing === "fail") throw "no server";
      return listing;
    };
    ws.start();
    await settle();
    expect(ws.snapshot.tabs.map((t) => t.id)).toEqual(["local-tmux:a", "local-tmux:b"]);
    expect(ws.snapshot.openTabIds).toEqual(["local-tmux:b"]);
    listing = "fail";
    vi.advanceTimersByTime(10_000);
    await settle();
    expect(ws.snapshot.tabs).toHaveLength(2);
    listing = [{ name: "b", windows: 2, attached: true }];
    vi.advanceTimersByTime(10_000);
    await settle();
    expect(ws.snapshot.tabs.map((t) => t.id)).toEqual(["local-tmux:b"]);
    ws.dispose();
  });
});
