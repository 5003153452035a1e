import { afterEach, describe, expect, it, vi } from "vitest";
import {
  BackendError,
  createNoBackend,
  type Backend,
  type BackendUser,
  type HookEvent,
  type HookEventsAnswer,
} from "../backend";
import { createHookNotifier } from "./notifications";
import { createHookEventFeed } from "./recentEvents";
import { installFakeHost, type FakeHost } from "./testing/fakeHost";

/** A backend whose sign-in reports and event answers the test hands out. */
function scriptedBackend() {
  let auth: (user: BackendUser | null) => void = () => {};
  const collections: {
    uid: string;
    answer: (a: HookEventsAnswer) => void;
    fail: (e: BackendError) => void;
    stopped: boolean;
  }[] = [];
  const backend: Backend = {
    ...createNoBackend(),
    configured: true,
    onAuthStateChanged(listener) {
      auth = listener;
      return () => {};
    },
    listenHookEvents(uid, onAnswer, onError) {
      const c = { uid, answer: onAnswer, fail: onError, stopped: false };
      collections.push(c);
      return () => {
        c.stopped = true;
      };
    },
  };
  return { backend, collections, report: (uid: string | null) => auth(uid ? { uid } : null) };
}

const ev = (id: string, event: string, payload: Record<string, unknown> = {}): HookEvent => ({
  id,
  event,
  payload,
  receivedAt: 1,
});

let host: FakeHost;
afterEach(() => {
  host?.restore();
  vi.restoreAllMocks();
});

const settle = () => new Promise((r) => setTimeout(r, 0));

function started(answers = {}) {
  host = installFakeHost(answers);
  const s = scriptedBackend();
  const feed = createHookEventFeed(() => s.backend, createHookNotifier());
  const lists: string[][] = [];
  feed.subscribeHookEvents((events) => lists.push(events.map((e) => e.id)));
  feed.startHookEventListener();
  feed.startHookEventListener();
  return { ...s, feed, lists };
}

describe("hook event feed", () => {
  it("lists the stored events without notifying, then notifies each added one in order", async () => {
    const { report, collections, lists } = started();
    report("u1");
    expect(collections.map((c) => c.uid)).toEqual(["u1"]);
    const stored = Array.from({ length: 60 }, (_, i) => ev(`old${i}`, "Stop"));
    collections[0].answer({ events: stored, added: stored });
    await settle();
    expect(lists.at(-1)).toHaveLength(50);
    expect(host.count("plugin:notification|notify")).toBe(0);
    expect(host.count("plugin:notification|is_permission_granted")).toBe(0);

    const fresh = [
      ev("n1", "Stop"),
      ev("n2", "SubagentStop"),
      ev("n3", "Notification", { message: "Allow Bash?" }),
      ev("n4", "Notification", { message: 42 }),
      ev("n5", "unknown"),
      ev("n6", "PreCompact"),
    ];
    collections[0].answer({ events: [...fresh, ...stored.slice(0, 44)], added: fresh });
    await vi.waitFor(() => expect(host.shown()).toHaveLength(6));
    expect(host.shown()).toEqual([
      ["Claude Code", "処理が完了しました"],
      ["Claude Code", "サブエージェントが完了しました"],
      ["Claude Code", "Allow Bash?"],
      ["Claude Code", "確認が必要です"],
      ["Claude Code", "unknown"],
      ["Claude Code", "PreCompact"],
    ]);
    expect(lists.at(-1)?.slice(0, 2)).toEqual(["n1", "n2"]);
    // Permission was worked out once for all six.
    expect(host.count("plugin:notification|is_permission_granted")).toBe(1);
  });

  it("starts afresh for another user and ignores the old user's late answers", async () => {
    const { report, collections, lists } = started();
    report("u1");
    collections[0].answer({ events: [ev("a", "Stop")], added: [ev("a", "Stop")] });
    report("u1"); // the same user again changes nothing
    expect(collections).toHaveLength(1);

    report("u2");
    expect(collections[0].stopped).toBe(true);
    expect(lists.at(-1)).toEqual([]);
    collections[0].answer({ events: [ev("late", "Stop")], added: [ev("late", "Stop")] });
    collections[1].answer({ events: [ev("b", "Stop")], added: [ev("b", "Stop")] });
    expect(lists.at(-1)).toEqual(["b"]);

    report(null);
    expect(collections[1].stopped).toBe(true);
    expect(lists.at(-1)).toEqual([]);
    await settle();
    expect(host.count("plugin:notification|notify")).toBe(0);
  });

  it("keeps the list on a listener error and tells late subscribers the current list", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { report, collections, feed } = started();
    report("u1");
    collections[0].answer({ events: [ev("a", "Stop")], added: [ev("a", "Stop")] });
    const err = new BackendError("permission-denied", "Missing or insufficient permissions.");
    collections[0].fail(err);
    expect(warn).toHaveBeenCalledWith("[hookEvents] snapshot error:", err);
    const seen: string[][] = [];
    const end = feed.subscribeHookEvents((events) => seen.push(events.map((e) => e.id)));
    end();
    collections[0].answer({ events: [], added: [] });
    expect(seen).toEqual([["a"]]);
  });
});

describe("notification permission", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("asks once for concurrent events, and asks again later while the host has no notification service", async () => {
    const answers: { granted: boolean; request: "granted" | "denied" } = {
      granted: false,
      request: "denied",
    };
    host = installFakeHost(answers);
    const notifier = createHookNotifier();
    await Promise.all([1, 2, 3].map((i) => notifier.showHookNotification(ev(`${i}`, "Stop"))));
    expect(host.count("plugin:notification|is_permission_granted")).toBe(1);
    expect(host.count("plugin:notification|request_permission")).toBe(1);
    expect(host.count("plugin:notification|notify")).toBe(0);

    // A notification daemon started since: the next event reaches it, and
    // the grant holds from then on.
    answers.granted = true;
    await notifier.showHookNotification(ev("4", "Stop"));
    await notifier.showHookNotification(ev("5", "Stop"));
    expect(host.count("plugin:notification|is_permission_granted")).toBe(2);
    expect(host.shown()).toHaveLength(2);
  });

  it("counts a granted request, and a failed question as not granted", async () => {
    host = installFakeHost({ granted: false, request: "granted" });
    const granted = createHookNotifier();
    await granted.showHookNotification(ev("1", "Stop"));
    expect(host.shown()).toEqual([["Claude Code", "処理が完了しました"]]);

    host.restore();
    // No host at all: the question fails.
    const failing = createHookNotifier();
    expect(await failing.ensureNotificationPermission()).toBe(false);
  });

  it.each([
    ["granted", 1],
    ["denied", 0],
  ] as const)(
    "follows the web view's decided state %s without asking the host",
    async (state, n) => {
      vi.stubGlobal("Notification", { permission: state });
      host = installFakeHost({ granted: true });
      await createHookNotifier().showHookNotification(ev("1", "Stop"));
      expect(host.count("plugin:notification|is_permission_granted")).toBe(0);
      expect(host.count("plugin:notification|notify")).toBe(n);
    },
  );

  it("warns about a failed notification and tries the next one afresh", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    host = installFakeHost({ failNotify: 1 });
    const notifier = createHookNotifier();
    await notifier.showHookNotification(ev("1", "Stop"));
    expect(warn).toHaveBeenCalledWith("[hookEvents] sendNotification failed", expect.anything());
    await notifier.showHookNotification(ev("2", "SubagentStop"));
    expect(host.count("plugin:notification|notify")).toBe(2);
  });
});
