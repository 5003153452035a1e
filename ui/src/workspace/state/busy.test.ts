import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { nativePlatform, setPlatform } from "../../platform";
import { REMOTE_ACTIVITY_COMMAND } from "./activity";
import { makeController, server, settle, quietPlatform } from "./testing/fakes";
import type { FakePlatform } from "../../platform/testing/fakePlatform";

let host: FakePlatform;
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000_000);
  host = quietPlatform();
  setPlatform(host);
});
afterEach(() => {
  setPlatform(nativePlatform);
  vi.useRealTimers();
});

const NOW = 1_000_000;
const recent = (session: string, index: number) => `${session}\t${index}\t${NOW - 1}\nNOW=${NOW}\n`;

async function twoServers() {
  const made = makeController();
  made.ws.start();
  made.ws.setServers([server("a"), server("b")]);
  await settle();
  const a = made.pool.clients.get("a")!;
  const b = made.pool.clients.get("b")!;
  return { ...made, a, b };
}

describe("busy detection", () => {
  it("marks recent windows per server and locally; a failing server counts as idle", async () => {
    const { ws, a, b } = await twoServers();
    const commands: string[] = [];
    a.execAnswer = async (cmd) => (commands.push(cmd), recent("work", 2));
    b.execAnswer = async () => {
      throw "exec timed out after 10s: tmux list-windows";
    };
    host.answers.tmux_local_list_activity = () =>
      `dev\t0\t${NOW - 30}\ndev\t1\t${NOW}\nold\t0\t${NOW - 9}\nNOW=${NOW}\n`;
    vi.advanceTimersByTime(1000);
    await settle();
    expect(commands[0]).toBe(REMOTE_ACTIVITY_COMMAND);
    expect(ws.snapshot.busyByTab).toEqual({
      "a:work:2": true,
      "local-tmux:dev": true,
      "local-tmux:old": false,
    });
    ws.dispose();
  });

  it("an unchanged answer leaves the state as it was (idle tabs redraw nothing)", async () => {
    const { ws, a, b } = await twoServers();
    a.execAnswer = async () => recent("work", 2);
    b.execAnswer = async () => "NOW=1\n";
    vi.advanceTimersByTime(1000);
    await settle();
    const first = ws.snapshot;
    expect(first.busyByTab).toEqual({ "a:work:2": true });
    vi.advanceTimersByTime(1000);
    await settle();
    expect(ws.snapshot.busyByTab).toBe(first.busyByTab);
    a.execAnswer = async () => "NOW=1\n";
    vi.advanceTimersByTime(1000);
    await settle();
    expect(ws.snapshot.busyByTab).toEqual({});
    ws.dispose();
  });

  it("a tab just made active shows idle for 1.8 s", async () => {
    const { ws, a } = await twoServers();
    a.sessions = { work: [{ index: 2, name: "" }] };
    a.execAnswer = async () => recent("work", 2);
    await ws.discovery.discoverRemote();
    vi.advanceTimersByTime(1000);
    await settle();
    expect(ws.snapshot.busyByTab["a:work:2"]).toBe(true);
    ws.openTab("a:work:2");
    expect(ws.snapshot.busyByTab["a:work:2"]).toBe(false);
    vi.advanceTimersByTime(1000);
    await settle();
    expect(ws.snapshot.busyByTab["a:work:2"]).toBe(false);
    vi.advanceTimersByTime(1000);
    await settle();
    expect(ws.snapshot.busyByTab["a:work:2"]).toBe(true);
    ws.dispose();
  });

  it("grace is judged when the poll ends, not when a report arrives", async () => {
    const { ws, a } = await twoServers();
    a.sessions = { work: [{ index: 2, name: "" }] };
    await ws.discovery.discoverRemote();
    a.execAnswer = async () => recent("work", 2);
    let local: (text: string) => void = () => {};
    host.answers.tmux_local_list_activity = () => new Promise((r) => (local = r));
    vi.advanceTimersByTime(1000);
    await settle();
    // The remote report is in; the poll still waits for the local one.
    ws.openTab("a:work:2");
    local(`NOW=${NOW}\n`);
    await settle();
    expect(ws.snapshot.busyByTab["a:work:2"]).toBe(false);
    ws.dispose();
  });

  it("a server that owes its report is not asked again, and holds up no other's marks", async () => {
    const { ws, a, b } = await twoServers();
    let answerA: (text: string) => void = () => {};
    let askedA = 0;
    a.execAnswer = () => (askedA++, new Promise((r) => (answerA = r)));
    b.execAnswer = async () => recent("dev", 0);
    vi.advanceTimersByTime(1000);
    await settle();
    expect(ws.snapshot.busyByTab).toEqual({ "b:dev:0": true });
    b.execAnswer = async () => `NOW=${NOW}\n`;
    vi.advanceTimersByTime(5000);
    await settle();
    expect(askedA).toBe(1);
    expect(ws.snapshot.busyByTab).toEqual({});
    answerA(recent("work", 1));
    await settle();
    expect(ws.snapshot.busyByTab).toEqual({ "a:work:1": true });
    vi.advanceTimersByTime(1000);
    await settle();
    expect(askedA).toBe(2);
    ws.dispose();
  });

  it("a poll that ends after the connected set changed changes nothing", async () => {
    const { ws, a, b } = await twoServers();
    const answers: ((text: string) => void)[] = [];
    a.execAnswer = () => new Promise((r) => answers.push(r));
    b.execAnswer = async () => "NOW=1\n";
    vi.advanceTimersByTime(1000);
    await settle();
    const stale = answers.length;
    b.connected = false;
    vi.advanceTimersByTime(1000); // the 2-s refresh notices
    await settle();
    expect(ws.snapshot.connectedServerIds.has("b")).toBe(false);
    // Only the polls started before the change answer "busy".
    a.execAnswer = async () => "NOW=1\n";
    vi.advanceTimersByTime(1000);
    await settle();
    answers.slice(0, stale).forEach((answer) => answer(recent("work", 0)));
    await settle();
    expect(ws.snapshot.busyByTab["a:work:0"]).toBeUndefined();
    ws.dispose();
  });
});
