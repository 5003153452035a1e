import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CONTROL_NO_SESSIONS } from "./tmuxCommands";
import { CONTROL_ANSWER_MS, TmuxControl, type ControlChannel } from "./tmuxControl";

/** A channel that records what is written and lets the test play tmux. */
function fakeChannel() {
  const log: string[] = [];
  let next = 0;
  const channel: ControlChannel = {
    open: async () => {
      log.push("open");
      return `shell-${++next}`;
    },
    write: async (id, text) => void log.push(`write ${id} ${JSON.stringify(text)}`),
    close: async (id) => void log.push(`close ${id}`),
  };
  return { channel, log };
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

/** A control client that has attached (tmux's own attach block, then its session). */
async function running() {
  const { channel, log } = fakeChannel();
  const control = new TmuxControl(channel);
  control.start();
  await settle();
  control.feed("%begin 1 10 0\n%end 1 10 0\n%session-changed $0 work\n");
  return { control, log };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("tmux control client", () => {
  it("waits for its channel, then answers each command from its own block", async () => {
    const { control, log } = await running();
    expect(log).toEqual(["open", 'write shell-1 "\\n"']);
    expect(control.state).toBe("running");
    const answer = control.request("listing", ["list-sessions", "list-windows -t nosuch"]);
    expect(log[2]).toBe('write shell-1 "list-sessions\\nlist-windows -t nosuch\\n"');
    // Split across chunks, with a notification and an unasked block (flag 0) between.
    control.feed("%begin 2 11 1\nwork|||2|||1\n%window-add @3\n%e");
    control.feed("nd 2 11 1\n%begin 2 12 0\nnot ours\n%end 2 12 0\n");
    control.feed("%begin 2 13 1\ncan't find session: nosuch\n%error 2 13 1\n");
    await expect(answer).resolves.toEqual([
      { ok: true, lines: ["work|||2|||1", "%window-add @3"] },
      { ok: false, lines: ["can't find session: nosuch"] },
    ]);
  });

  it("a line that looks like a guard of another command stays in the answer", async () => {
    const { control } = await running();
    const answer = control.request("activity", ["list-windows -a"]);
    control.feed("%begin 3 20 1\n%end 3 19 1\n%end 3 20 1|||x\n%end 3 20 1\n");
    await expect(answer).resolves.toEqual([
      { ok: true, lines: ["%end 3 19 1", "%end 3 20 1|||x"] },
    ]);
  });

  it("asks nothing more of a kind tmux still owes, and drops the late answer", async () => {
    const { control, log } = await running();
    const first = control.request("activity", ["a"]);
    await expect(control.request("activity", ["a"])).rejects.toBe(
      "tmux has not answered the last activity",
    );
    const other = control.request("listing", ["b"]);
    vi.advanceTimersByTime(CONTROL_ANSWER_MS);
    await expect(first).rejects.toBe("tmux did not answer within 10s: a");
    await expect(other).rejects.toBe("tmux did not answer within 10s: b");
    await expect(control.request("activity", ["a"])).rejects.toBe(
      "tmux has not answered the last activity",
    );
    const writes = log.filter((l) => l.startsWith("write")).length;
    // tmux answers at last: both late answers are read and dropped.
    control.feed("%begin 4 30 1\nlate\n%end 4 30 1\n%begin 4 31 1\n%end 4 31 1\n");
    const again = control.request("activity", ["a"]);
    expect(log.filter((l) => l.startsWith("write"))).toHaveLength(writes + 1);
    control.feed("%begin 5 32 1\nfresh\n%end 5 32 1\n");
    await expect(again).resolves.toEqual([{ ok: true, lines: ["fresh"] }]);
  });

  it("starts again with a growing delay when its channel ends; pending requests fail", async () => {
    const { control, log } = await running();
    const pending = control.request("listing", ["x"]);
    control.ended();
    await expect(pending).rejects.toBe("tmux control client ended");
    expect(control.state).toBe("waiting");
    await expect(control.request("listing", ["x"])).rejects.toBe("tmux control client not running");
    vi.advanceTimersByTime(999);
    expect(log.filter((l) => l === "open")).toHaveLength(1);
    vi.advanceTimersByTime(1);
    await settle();
    expect(log.filter((l) => l === "open")).toHaveLength(2);
    control.ended(); // ended before it ran: the next try waits twice as long
    vi.advanceTimersByTime(1999);
    await settle();
    expect(log.filter((l) => l === "open")).toHaveLength(2);
    vi.advanceTimersByTime(1);
    await settle();
    expect(log.filter((l) => l === "open")).toHaveLength(3);
    control.stop();
    expect(control.state).toBe("stopped");
    expect(log.at(-1)).toBe("close shell-3");
    vi.advanceTimersByTime(60_000);
    expect(log.filter((l) => l === "open")).toHaveLength(3);
  });

  it("a server without sessions is not tried again until asked", async () => {
    const { channel, log } = fakeChannel();
    const control = new TmuxControl(channel);
    control.start();
    await settle();
    control.feed(CONTROL_NO_SESSIONS + "\n");
    control.ended();
    expect(control.state).toBe("noSessions");
    vi.advanceTimersByTime(60_000);
    expect(log.filter((l) => l === "open")).toHaveLength(1);
    control.start();
    await settle();
    expect(log.filter((l) => l === "open")).toHaveLength(2);
  });

  it("output past its bounds ends the client and starts it again", async () => {
    const { control, log } = await running();
    const pending = control.request("listing", ["x"]);
    control.feed("x".repeat((1 << 20) + 1));
    await expect(pending).rejects.toBe("tmux control client ended");
    expect(log).toContain("close shell-1");
    vi.advanceTimersByTime(1000);
    await settle();
    expect(log.filter((l) => l === "open")).toHaveLength(2);
  });
});
