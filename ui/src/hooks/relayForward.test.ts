import { describe, expect, it, vi } from "vitest";
import { forwardPlan, RelayForwards, type ForwardPool } from "./relayForward";

describe("forwardPlan", () => {
  it.each([
    [
      "the relay beside the application",
      "http://127.0.0.1:8787/notifyHook",
      "http://127.0.0.1:8787",
      { address: "127.0.0.1:8787", remotePort: 8787 },
    ],
    [
      "the relay on another local port",
      "http://localhost:8787/notifyHook",
      "http://127.0.0.1:9001",
      { address: "localhost:8787", remotePort: 8787 },
    ],
    [
      "default port",
      "http://127.0.0.1/notifyHook",
      undefined,
      expect.objectContaining({ remotePort: 80 }),
    ],
    [
      "a relay hosted on the network",
      "https://relay.example.org/notifyHook",
      "https://relay.example.org",
      null,
    ],
    [
      "loopback posts to a relay elsewhere",
      "http://127.0.0.1:8787/notifyHook",
      "https://relay.example.org",
      null,
    ],
    [
      "https on loopback (not forwarded as plain TCP to a TLS port)",
      "https://127.0.0.1:8787/notifyHook",
      undefined,
      null,
    ],
    ["no address", "", undefined, null],
    ["not an address", "127.0.0.1:8787", undefined, null],
  ])("%s", (_what, notify, relay, plan) => {
    expect(forwardPlan(notify, relay)).toEqual(plan);
  });
});

/** A pool whose connected servers and sessions the test sets. */
function fakePool() {
  const sessions = new Map<string, string>();
  const subscribers = new Set<() => void>();
  const pool: ForwardPool = {
    getConnectedIds: () => new Set(sessions.keys()),
    getClient: (id) => (sessions.has(id) ? { sessionId: sessions.get(id) } : undefined),
    subscribe: (cb) => {
      subscribers.add(cb);
      return () => subscribers.delete(cb);
    },
  };
  const change = (id: string, sessionId: string | null) => {
    if (sessionId === null) sessions.delete(id);
    else sessions.set(id, sessionId);
    for (const cb of subscribers) cb();
  };
  return { pool, change, subscribers };
}

/** A server whose answers to the forward's requests the test gives, call by call. */
function fakeInvoke() {
  const calls: {
    args: Record<string, unknown>;
    ok: (v: unknown) => void;
    fail: (e: unknown) => void;
  }[] = [];
  const invoke = vi.fn(
    (sessionId: string, remotePort: number) =>
      new Promise((ok, fail) => {
        calls.push({ args: { sessionId, remotePort }, ok, fail });
      }),
  );
  return { invoke: invoke as never, calls };
}

const plan = forwardPlan("http://127.0.0.1:8787/notifyHook", "http://127.0.0.1:8787")!;
const flush = () => new Promise((r) => setTimeout(r, 0));
async function until(check: () => boolean, what: string) {
  for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 5));
  if (!check()) throw new Error("gave up waiting for " + what);
}

describe("RelayForwards", () => {
  it("asks once per new session and keeps each server's answer", async () => {
    const { pool, change } = fakePool();
    const { invoke, calls } = fakeInvoke();
    const store = new RelayForwards(plan, invoke, []);
    const seen: number[] = [];
    store.subscribe(() => seen.push(store.getSnapshot().size));
    store.setWanted(true);
    store.follow(pool);
    change("server-1", "ssh-1");
    change("server-2", "ssh-2");
    change("server-2", "ssh-2"); // another pool change: nothing new to ask
    expect(calls.map((c) => c.args)).toEqual([
      { sessionId: "ssh-1", remotePort: 8787 },
      { sessionId: "ssh-2", remotePort: 8787 },
    ]);
    expect(store.get("server-1")?.state).toBe("starting");
    calls[0].ok({ status: "forwarding", remotePort: 8787 });
    calls[1].ok({ status: "unavailable", remotePort: 8787 });
    await flush();
    expect(store.get("server-1")).toEqual({ state: "forwarding", sessionId: "ssh-1" });
    expect(store.get("server-2")).toEqual({ state: "unavailable", sessionId: "ssh-2" });
    expect(seen.length).toBeGreaterThanOrEqual(4);
  });

  it("asks again for a new session, ignores a replaced session's late answer, forgets a disconnected server", async () => {
    const { pool, change } = fakePool();
    const { invoke, calls } = fakeInvoke();
    const store = new RelayForwards(plan, invoke, []);
    store.setWanted(true);
    store.follow(pool);
    change("server-1", "ssh-1");
    change("server-1", "ssh-5"); // reconnected before the first answer
    expect(calls.map((c) => c.args.sessionId)).toEqual(["ssh-1", "ssh-5"]);
    calls[1].fail("Socket error: disconnected");
    calls[0].ok({ status: "forwarding" });
    await flush();
    expect(store.get("server-1")).toEqual({
      state: "failed",
      sessionId: "ssh-5",
      error: "Socket error: disconnected",
    });
    change("server-1", null);
    expect(store.get("server-1")).toBeUndefined();
    expect(store.getSnapshot().has("server-1")).toBe(false);
  });

  it("retries only a forward that could not be had", async () => {
    const { pool, change } = fakePool();
    const { invoke, calls } = fakeInvoke();
    const store = new RelayForwards(plan, invoke, []);
    store.setWanted(true);
    store.follow(pool);
    change("server-1", "ssh-1");
    store.retry("server-1"); // still starting: nothing
    calls[0].ok({ status: "unavailable" });
    await flush();
    store.retry("server-1");
    expect(calls).toHaveLength(2);
    expect(store.get("server-1")?.state).toBe("starting");
    calls[1].ok({ status: "forwarding" });
    await flush();
    store.retry("server-1");
    expect(calls).toHaveLength(2);
    expect(store.get("server-1")?.state).toBe("forwarding");
  });

  it("asks again for a refused port before it counts as unavailable", async () => {
    const { pool, change } = fakePool();
    const { invoke, calls } = fakeInvoke();
    const store = new RelayForwards(plan, invoke, [5, 5]);
    store.setWanted(true);
    store.follow(pool);
    change("server-1", "ssh-1");
    change("server-2", "ssh-2");
    const answer = async (i: number, status: string) => {
      await until(() => calls.length > i, `call ${i}`);
      calls[i].ok({ status });
      await flush();
    };
    // server-1: refused twice (the old connection's listener going away), then had.
    // server-2: refused every time.
    await answer(0, "unavailable");
    await answer(1, "unavailable");
    expect(store.get("server-1")?.state).toBe("starting");
    const bySession = () => calls.map((c) => c.args.sessionId);
    await until(() => calls.length === 4, "the first retries");
    expect(bySession().slice(2).sort()).toEqual(["ssh-1", "ssh-2"]);
    for (let i = 2; i < 4; i++) calls[i].ok({ status: "unavailable" });
    await until(() => calls.length === 6, "the second retries");
    for (let i = 4; i < 6; i++)
      calls[i].ok({ status: calls[i].args.sessionId === "ssh-1" ? "forwarding" : "unavailable" });
    await flush();
    expect(store.get("server-1")?.state).toBe("forwarding");
    expect(store.get("server-2")?.state).toBe("unavailable");
    await new Promise((r) => setTimeout(r, 30));
    expect(calls).toHaveLength(6);
  });

  it("asks only while wanted (a hook token, hooks not turned off)", async () => {
    const { pool, change } = fakePool();
    const { invoke, calls } = fakeInvoke();
    const store = new RelayForwards(plan, invoke, []);
    store.follow(pool);
    change("server-1", "ssh-1");
    expect(calls).toHaveLength(0);
    expect(store.get("server-1")).toBeUndefined();
    store.setWanted(true); // the first token: every connected server is asked
    expect(calls.map((c) => c.args.sessionId)).toEqual(["ssh-1"]);
    calls[0].ok({ status: "forwarding" });
    await flush();
    store.setWanted(false);
    change("server-2", "ssh-2");
    change("server-1", "ssh-3"); // a reconnect asks nothing either
    expect(calls).toHaveLength(1);
  });

  it("takes a refused port over, without a word, once what held it lets go", async () => {
    const { pool, change } = fakePool();
    const { invoke, calls } = fakeInvoke();
    const store = new RelayForwards(plan, invoke, [], 5);
    store.setWanted(true);
    store.follow(pool);
    change("server-1", "ssh-1");
    const states: (string | undefined)[] = [];
    store.subscribe(() => states.push(store.get("server-1")?.state));
    calls[0].ok({ status: "unavailable" });
    for (let i = 1; i <= 3; i++) {
      await until(() => calls.length > i, `re-ask ${i}`);
      expect(calls[i].args.sessionId).toBe("ssh-1");
      if (i < 3) calls[i].ok({ status: "unavailable" });
    }
    calls[3].ok({ status: "forwarding" });
    await until(() => store.get("server-1")?.state === "forwarding", "the forward taken over");
    expect(states).toEqual(["unavailable", "forwarding"]);
    // A session replaced meanwhile stops the re-asking of the old one.
    const { invoke: invoke2, calls: calls2 } = fakeInvoke();
    const other = new RelayForwards(plan, invoke2, [], 5);
    other.setWanted(true);
    other.follow(pool);
    calls2[0].ok({ status: "unavailable" });
    await flush();
    change("server-1", null);
    await new Promise((r) => setTimeout(r, 30));
    expect(calls2).toHaveLength(1);
  });

  it("asks for nothing when the relay is not on this machine, and stops following", () => {
    const { pool, change, subscribers } = fakePool();
    const { invoke, calls } = fakeInvoke();
    const none = new RelayForwards(null, invoke);
    none.setWanted(true);
    const stop = none.follow(pool);
    change("server-1", "ssh-1");
    expect(calls).toHaveLength(0);
    expect(none.get("server-1")).toBeUndefined();
    stop();
    expect(subscribers.size).toBe(0);
  });
});
