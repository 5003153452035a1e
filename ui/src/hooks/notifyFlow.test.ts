// End to end: the snippet's own command line posts through real curl to the
// real relay, and the feed notifies through the host.
import { spawn } from "node:child_process";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createRelayBackend, memorySecrets, type HookEvent } from "../backend";
import { haveRelay, startRelay, type RelayProcess } from "../backend/testing/relay";
import { memoryStorage } from "../store";
import { createHookNotifier } from "./notifications";
import { createHookEventFeed } from "./recentEvents";
import { buildHooksSnippet } from "./snippet";
import { installFakeHost } from "./testing/fakeHost";

/** Runs the command the snippet gives for `event`, as Claude Code does: hook JSON on stdin. */
function runHook(snippet: string, event: string, input: unknown): Promise<string> {
  const command: string = JSON.parse(snippet).hooks[event][0].hooks[0].command;
  return new Promise((resolve, reject) => {
    const child = spawn("sh", ["-c", command], { stdio: ["pipe", "pipe", "pipe"] });
    let out = "";
    child.stdout.setEncoding("utf8").on("data", (t: string) => (out += t));
    child.on("error", reject);
    child.on("exit", (code) => (code === 0 ? resolve(out) : reject(new Error(`exit ${code}`))));
    child.stdin.end(JSON.stringify(input));
  });
}

/** Settles with the first list the feed publishes that `check` accepts. */
function nextList(
  subscribe: (fn: (events: HookEvent[]) => void) => () => void,
  check: (events: HookEvent[]) => boolean,
): Promise<HookEvent[]> {
  return new Promise((resolve) => {
    let end: (() => void) | null = null;
    let done = false;
    end = subscribe((events) => {
      if (done || !check(events)) return;
      done = true;
      end?.();
      resolve(events);
    });
    if (done) end();
  });
}

// Every wait is on the event it needs, never on a clock: on a loaded machine
// the whole flow may take long, so the test's own limit is only a backstop.
describe.skipIf(!haveRelay)("hook notifications through the relay", () => {
  let relay: RelayProcess;
  beforeAll(async () => {
    relay = await startRelay();
  });
  afterAll(() => relay?.dispose());

  it(
    "lists what was stored without notifying, then notifies each new post",
    { timeout: 120_000 },
    async () => {
      const storage = memoryStorage();
      const secrets = memorySecrets();
      const earlier = createRelayBackend({ url: relay.url, storage, secrets });
      await earlier.signInAnonymously();
      // Two tokens keep each under the relay's rate limit.
      const tokens = [
        (await earlier.issueHookToken()).token,
        (await earlier.issueHookToken()).token,
      ];
      for (let i = 0; i < 60; i++) {
        expect((await relay.notify(tokens[i % 2], { hook_event_name: "Stop", n: i })).status).toBe(
          200,
        );
      }

      // The next start of the page: same stored user.
      const host = installFakeHost({ granted: true });
      try {
        const backend = createRelayBackend({ url: relay.url, storage, secrets });
        const feed = createHookEventFeed(() => backend, createHookNotifier());
        let list: HookEvent[] = [];
        feed.subscribeHookEvents((events) => (list = events));
        const stored = nextList(feed.subscribeHookEvents, (events) => events.length === 50);
        feed.startHookEventListener();
        expect((await stored)[0].payload.n).toBe(59);

        const snippet = buildHooksSnippet(tokens[0], `${relay.url}/notifyHook`);
        await runHook(snippet, "Stop", { hook_event_name: "Stop", session_id: "s" });
        await host.whenShown(1);
        await runHook(snippet, "SubagentStop", { hook_event_name: "SubagentStop" });
        await runHook(snippet, "Notification", {
          hook_event_name: "Notification",
          message: "Claude needs your permission to use Bash",
        });
        await host.whenShown(3);

        await backend.revokeHookToken(tokens[0]);
        await runHook(snippet, "Stop", { hook_event_name: "Stop" });
        const other = buildHooksSnippet(tokens[1], `${relay.url}/notifyHook`);
        await runHook(other, "Notification", { hook_event_name: "Notification" });
        await host.whenShown(4);
        // The list follows the same answer as the notification.
        await nextList(
          feed.subscribeHookEvents,
          (events) =>
            events[0]?.payload.hook_event_name === "Notification" &&
            events[0]?.payload.message === undefined,
        );

        expect(host.shown()).toEqual([
          ["Claude Code", "処理が完了しました"],
          ["Claude Code", "サブエージェントが完了しました"],
          ["Claude Code", "Claude needs your permission to use Bash"],
          ["Claude Code", "確認が必要です"],
        ]);
        expect(list.slice(0, 4).map((e) => e.event)).toEqual([
          "Notification",
          "Notification",
          "SubagentStop",
          "Stop",
        ]);
        expect(list).toHaveLength(50);
        feed.stop();
      } finally {
        host.restore();
      }
    },
  );
});
