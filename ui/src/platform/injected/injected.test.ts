// The two scripts the host injects, each run in a world of its own as the web
// view runs them: they share only the window's DOM events. The host's side
// (the script message handlers and the events request) is played by the test.
import { readFileSync } from "node:fs";
import { runInNewContext } from "node:vm";
import { describe, expect, it } from "vitest";
import type { HostBridge } from "../core";

const read = (name: string) => readFileSync(new URL(name, import.meta.url), "utf8");
const MARK = '"@TOKEN@"';
const TOKEN = "0f1e2d";
// As the host writes its token in (src/framework/bridge_script.cpp).
const CHANNEL = read("./channel.js").replace(MARK, JSON.stringify(TOKEN));
const BRIDGE = read("./bridge.js");

interface Waiting<T> {
  value: T;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

function waiting<T>(value: T, list: Waiting<T>[]): Promise<unknown> {
  return new Promise((resolve, reject) => list.push({ value, resolve, reject }));
}

const turn = () => new Promise((r) => setImmediate(r));
/** A batch as the host writes it: the events, a newline, the document's number. */
const batch = (units: unknown[][], document: number | string) =>
  JSON.stringify(units) + "\n" + document;

function page({ push = false, loaded = true, host = true } = {}) {
  const dom = new EventTarget();
  const shared = {
    addEventListener: dom.addEventListener.bind(dom),
    removeEventListener: dom.removeEventListener.bind(dom),
    dispatchEvent: dom.dispatchEvent.bind(dom),
  };
  const errors: unknown[][] = [];
  const console = { error: (...args: unknown[]) => errors.push(args) };
  const calls: Waiting<string>[] = [];
  const quick: Waiting<string>[] = [];
  const pulls: Waiting<{ url: string; header: string; cache: string }>[] = [];
  const timers: { ms: number; run: () => void }[] = [];
  const fetch = (url: string, init: { headers: Record<string, string>; cache: string }) =>
    waiting({ url, header: init.headers["X-Plovrin-Pull"], cache: init.cache }, pulls);
  const handlers = {
    plovrin: { postMessage: (text: string) => waiting(text, calls) },
    plovrinEvents: { postMessage: (number: string) => waiting(number, quick) },
  };
  const channelWindow: Record<string, unknown> = {
    ...shared,
    webkit: host ? { messageHandlers: handlers } : undefined,
    __plovrinPush: push,
  };
  const document = { readyState: loaded ? "complete" : "loading" };
  runInNewContext(CHANNEL, {
    window: channelWindow,
    document,
    fetch,
    console,
    CustomEvent,
    setTimeout: (run: () => void, ms: number) => timers.push({ ms, run }),
  });
  const pageWindow: typeof shared & { __PLOVRIN__?: HostBridge } = { ...shared };
  runInNewContext(BRIDGE, { window: pageWindow, console, CustomEvent });
  const bridge = pageWindow.__PLOVRIN__!;

  const seen: unknown[] = [];
  bridge.listen("e", (payload) => seen.push(payload));
  return {
    bridge,
    pageWindow,
    channelWindow,
    calls,
    quick,
    pulls,
    timers,
    errors,
    seen,
    load: () => dom.dispatchEvent(new Event("load")),
    /** The host's answer to a pull. */
    answer: (status: number, body = "") =>
      pulls.at(-1)!.resolve({ status, text: () => Promise.resolve(body) }),
    /** What the extension does with a batch the host pushes. */
    take: (text: string) => (channelWindow.__plovrinTake as (t: string) => void)(text),
    /** A DOM event between the worlds, as any script of the page could send. */
    dispatch: (type: string, detail: unknown) =>
      dom.dispatchEvent(new CustomEvent(type, { detail })),
    /** A batch as the channel hands it to the page's world. */
    events: (units: unknown) =>
      dom.dispatchEvent(
        new CustomEvent("plovrin:events", {
          detail: typeof units === "string" ? units : JSON.stringify(units),
        }),
      ),
    /** Answers the call the host got `index`-th, at `place` in the order. */
    reply: (index: number, place: number | "", envelope: unknown) =>
      calls[index].resolve(place + "\n" + JSON.stringify(envelope)),
  };
}

/** Tracks whether a promise has settled, and how. */
function watch(promise: Promise<unknown>) {
  const state: { done?: "resolved" | "rejected"; value?: unknown } = {};
  promise.then(
    (value) => Object.assign(state, { done: "resolved", value }),
    (value) => Object.assign(state, { done: "rejected", value }),
  );
  return state;
}

describe("the channel", () => {
  it("pulls without the extension: with the token, then the document's number, beside a quick message", async () => {
    const p = page();
    expect(p.pulls.map((r) => r.value)).toEqual([
      { url: "orvella://app/__plovrin/events", header: `${TOKEN} new`, cache: "no-store" },
    ]);
    p.answer(200, batch([[1, "e", "a"]], 7));
    await turn();
    expect(p.seen).toEqual(["a"]);
    expect(p.pulls.map((r) => r.value.header)).toEqual([`${TOKEN} new`, `${TOKEN} 7`]);
    expect(p.quick.map((q) => q.value)).toEqual(["7"]);

    // The quick message's reply is a batch too, and is asked for again.
    p.quick[0].resolve(batch([[2, "e", "b"]], 7));
    await turn();
    expect(p.seen).toEqual(["a", "b"]);
    expect(p.quick.map((q) => q.value)).toEqual(["7", "7"]);
    // Pulls are answered again and again; only the first starts a quick message.
    p.answer(200, batch([[3, "e", "c"]], 7));
    await turn();
    expect(p.seen).toEqual(["a", "b", "c"]);
    expect(p.pulls).toHaveLength(3);
    expect(p.quick).toHaveLength(2);

    // A document that is gone: the pull stops, and a refused quick message ends too.
    p.answer(410);
    p.quick[1].reject(new Error("refused"));
    await turn();
    expect(p.pulls).toHaveLength(3);
    expect(p.quick).toHaveLength(2);
  });

  it("makes a request that failed to load again, with the same number", async () => {
    const p = page();
    p.answer(200, batch([[1, "e", "a"]], 7));
    await turn();
    p.pulls[1].reject(new TypeError("load failed"));
    await turn();
    expect(p.pulls).toHaveLength(2);
    expect(p.timers.map((t) => t.ms)).toEqual([100]);
    expect(p.errors).toHaveLength(1);
    p.timers[0].run();
    expect(p.pulls.map((r) => r.value.header)).toEqual([
      `${TOKEN} new`,
      `${TOKEN} 7`,
      `${TOKEN} 7`,
    ]);
  });

  it("asks nothing before the document's load event", () => {
    const p = page({ loaded: false });
    expect(p.pulls).toHaveLength(0);
    p.load();
    p.load();
    expect(p.pulls.map((r) => r.value.header)).toEqual([`${TOKEN} new`]);
  });

  it("with the extension's mark asks once, and takes pushed batches of its own document only", async () => {
    const p = page({ push: true });
    expect(p.pulls.map((r) => r.value.header)).toEqual([`${TOKEN} push`]);
    // Pushed before the first answer: they wait for the document's number.
    p.take(batch([[1, "e", "old"]], 4));
    p.take(batch([[2, "e", "early"]], 5));
    expect(p.seen).toEqual([]);
    p.answer(200, batch([[1, "e", "first"]], 5));
    await turn();
    expect(p.seen).toEqual(["first", "early"]);
    p.take(batch([[3, "e", "late"]], 5));
    p.take(batch([[3, "e", "stale"]], 4));
    expect(p.seen).toEqual(["first", "early", "late"]);
    expect(p.pulls).toHaveLength(1);
    expect(p.quick).toHaveLength(0);
  });

  it("without the host's handler does nothing", () => {
    const p = page({ host: false });
    expect(p.pulls).toHaveLength(0);
    expect(p.channelWindow.__plovrinTake).toBeUndefined();
  });
});

describe("calls", () => {
  it("cross as text, and settle with the host's envelope or its failure", async () => {
    const p = page();
    const calls = [
      watch(p.bridge.invoke("one", { a: [1, "x"] })),
      watch(p.bridge.invoke("two", undefined)),
      watch(p.bridge.invoke("three", new Uint8Array(2))),
      watch(p.bridge.invoke("four", {})),
    ];
    expect(p.calls.map((c) => JSON.parse(c.value))).toEqual([
      { cmd: "one", args: { a: [1, "x"] }, bytes: false },
      { cmd: "two", args: {}, bytes: false },
      { cmd: "three", args: {}, bytes: true },
      { cmd: "four", args: {}, bytes: false },
    ]);
    p.reply(0, "", { ok: true, value: { v: 1 } });
    p.reply(1, "", { ok: false, error: "no such session" });
    p.calls[2].reject(new Error("refused"));
    p.calls[3].resolve("\nnot json");
    await turn();
    expect(calls.slice(0, 3)).toEqual([
      { done: "resolved", value: { v: 1 } },
      { done: "rejected", value: "no such session" },
      { done: "rejected", value: "refused" },
    ]);
    expect(calls[3]).toMatchObject({
      done: "rejected",
      value: expect.stringMatching(/^SyntaxError/),
    });
  });
});

describe("the page's order", () => {
  it("runs a reply after the events numbered before it, and the events after it once it came", async () => {
    const p = page();
    const order: unknown[] = [];
    p.bridge.listen("e", (payload) => order.push(payload));
    const call = p.bridge.invoke("x", {});
    call.then(() => order.push("reply"));
    p.reply(0, 3, { ok: true, value: null });
    await turn();
    expect(order).toEqual([]);
    p.events([
      [1, "e", 1],
      [2, "e", 2],
    ]);
    await turn();
    expect(order).toEqual([1, 2, "reply"]);

    // An event numbered past a reply that has not come waits for it.
    const later = p.bridge.invoke("y", {});
    p.events([
      [4, "e", 4],
      [6, "e", 6],
    ]);
    expect(order).toEqual([1, 2, "reply", 4]);
    p.reply(1, 5, { ok: true, value: "five" });
    await turn();
    expect(order).toEqual([1, 2, "reply", 4, 6]);
    await expect(later).resolves.toBe("five");
  });

  it("runs batches that came by two ways in their numbers' order", () => {
    const p = page();
    p.events([[4, "e", 4]]);
    p.events([
      [2, "e", 2],
      [3, "e", 3],
    ]);
    expect(p.seen).toEqual([]);
    p.events([[1, "e", 1]]);
    expect(p.seen).toEqual([1, 2, 3, 4]);
  });

  it("keeps the batch in progress whole when a batch of passed numbers comes", async () => {
    const p = page();
    p.bridge.invoke("x", {});
    p.events([
      [1, "e", 1],
      [3, "e", 3],
    ]);
    // Any script of the page can send one.
    p.events([[0, "e", "stale"]]);
    p.reply(0, 2, { ok: true, value: null });
    await turn();
    expect(p.seen.slice(0, 2)).toEqual([1, 3]);
  });

  it("settles a reply without a number, or with one passed, at once", async () => {
    const p = page();
    p.events([[2, "e", 2]]); // waits for 1
    const calls = [watch(p.bridge.invoke("x", {})), watch(p.bridge.invoke("y", {}))];
    p.reply(0, "", { ok: true, value: "ack" });
    await turn();
    expect(calls[0]).toEqual({ done: "resolved", value: "ack" });
    p.events([[1, "e", 1]]);
    p.reply(1, 1, { ok: true, value: "old" });
    await turn();
    expect(calls[1]).toEqual({ done: "resolved", value: "old" });
    expect(p.seen).toEqual([1, 2]);
  });

  it("passes over what is not a batch or a reply, and goes on", async () => {
    const p = page();
    for (const bad of ["not json", "{}", "[]", "[1]", 42]) p.events(bad);
    const call = watch(p.bridge.invoke("x", {}));
    for (const bad of [7, "99\n\n" + JSON.stringify({ ok: true, value: 1 })])
      p.dispatch("plovrin:reply", bad);
    p.dispatch("plovrin:call", 7);
    expect(p.calls).toHaveLength(1);
    expect(p.seen).toEqual([]);
    expect(p.errors).toHaveLength(1); // the text that was not JSON
    p.events([[1, "e", "fine"]]);
    p.reply(0, "", { ok: true, value: "answered" });
    await turn();
    expect(p.seen).toEqual(["fine"]);
    expect(call).toEqual({ done: "resolved", value: "answered" });
  });
});

describe("listeners and flow", () => {
  it("gives an event to each listener of its name, whatever another one throws", () => {
    const p = page();
    const other: unknown[] = [];
    p.bridge.listen("e", () => {
      throw new Error("listener");
    });
    const id = p.bridge.listen("f", (payload) => other.push(payload));
    p.events([
      [1, "e", 1],
      [2, "f", 2],
    ]);
    p.bridge.unlisten(id);
    p.events([[3, "f", 3]]);
    expect(p.seen).toEqual([1]);
    expect(other).toEqual([2]);
    expect(p.errors).toHaveLength(1);
  });

  it.each([
    { hook: "none", acks: [[9, 4, 100]], flow: [] },
    { hook: "records", acks: [], flow: [[4, 100, 9]] },
    { hook: "throws", acks: [[9, 4, 100]], flow: [[4, 100, 9]] },
    { hook: "not a function", acks: [[9, 4, 100]], flow: [] },
  ])("acknowledges stream output after its listeners, hook $hook", ({ hook, acks, flow }) => {
    const p = page();
    const seen: unknown[][] = [];
    const record = (...args: unknown[]) => {
      seen.push(args);
      if (hook === "throws") throw new Error("hook");
    };
    if (hook !== "none") p.bridge.onFlow!((hook === "not a function" ? 1 : record) as never);
    p.events([
      [1, "e", "out", 4, 100, 9],
      [2, "e", "no stream"],
    ]);
    expect(p.seen).toEqual(["out", "no stream"]);
    expect(seen).toEqual(flow);
    const sent = p.calls.map((c) => JSON.parse(c.value));
    expect(sent).toEqual(acks.map((args) => ({ cmd: "__plovrin_ack", args, bytes: false })));
  });

  it("keeps the first window.__PLOVRIN__, which no script replaces", () => {
    const p = page();
    runInNewContext(BRIDGE, { window: p.pageWindow, console, CustomEvent });
    expect(p.pageWindow.__PLOVRIN__).toBe(p.bridge);
    expect(Object.isFrozen(p.bridge)).toBe(true);
    expect(() => {
      p.pageWindow.__PLOVRIN__ = undefined;
    }).toThrow(TypeError);
  });
});
