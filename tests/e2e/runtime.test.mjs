// The runtime under the commands, in the real window: output of a local
// session that the page stops taking leaves the application's and the web
// process's memory bounded and then arrives whole; hostile calls are answered
// and the application lives on; a frame inside the page cannot call at all,
// nor take the page's events; events keep their order among each other and
// with replies, by the web process extension and, without it, by the pull.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { startApp, waitFor, descendants, residentBytes, appBinary } from "./harness.mjs";

let app;
before(async () => {
  app = await startApp();
});
after(async () => {
  await app?.stop();
});

const MiB = 1024 * 1024;
const written = (pid) => {
  try {
    return Number(readFileSync(`/proc/${pid}/io`, "utf8").match(/^wchar:\s+(\d+)/m)[1]);
  } catch {
    return 0;
  }
};

test("a page that stops taking output holds the program back, and then gets every byte", async () => {
  const { app: appPid, web } = app.processes();
  assert.ok(appPid && web, "the application and its web process");
  const lines = 4_000_000; // about 35 MB on the terminal
  const id = await app.session.run(async (lines) => {
    const host = window.__PLOVRIN__;
    // Checks every line as it comes: the numbers 1..lines, in order, nothing lost.
    const flow = (window.__flow = { next: 1, carry: "", bytes: 0, bad: null, done: false });
    host.listen("local-pty-output", (p) => {
      if (p.sessionId !== flow.id) return;
      flow.bytes += p.data.length;
      const parts = (flow.carry + p.data).split("\r\n");
      flow.carry = parts.pop();
      for (const line of parts) {
        if (line === "" && flow.next === 1) continue; // the echo of the line that started it
        if (line !== String(flow.next) && !flow.bad)
          flow.bad = `line ${flow.next}: ${line.slice(0, 20)}`;
        flow.next++;
      }
      if (flow.next > lines) flow.done = true;
    });
    flow.id = await host.invoke("local_spawn", {
      command: ["sh", "-c", `read go; exec seq 1 ${lines}`],
    });
    return flow.id;
  }, lines);
  await sleep(300);
  const idle = { app: residentBytes(appPid), web: residentBytes(web) };

  // The page is busy for a while (as a page that stops acknowledging is): its
  // listeners run only afterwards.
  await app.session.run((id) => {
    window.__PLOVRIN__.invoke("local_send", { sessionId: id, data: "\n" }).then(() =>
      setTimeout(() => {
        const end = Date.now() + 8000;
        while (Date.now() < end) {
          // busy
        }
      }, 50),
    );
  }, id);
  const seq = await waitFor("seq", () => descendants(appPid, "seq")[0], 5000);
  let before = -1;
  let peak = { app: 0, web: 0 };
  const sample = () => {
    peak = {
      app: Math.max(peak.app, residentBytes(appPid)),
      web: Math.max(peak.web, residentBytes(web)),
    };
  };
  await waitFor(
    "the program to be held back",
    async () => {
      sample();
      const now = written(seq);
      const still = now > 0 && now === before;
      before = now;
      await sleep(200);
      return still;
    },
    7000,
  );
  sample();
  if (process.env.PLOVRIN_E2E_VERBOSE) console.log(JSON.stringify({ idle, peak, held: before }));
  assert.ok(before < 40 * MiB, `the program wrote ${before} bytes with nobody taking them`);
  assert.ok(peak.app - idle.app < 64 * MiB, `plovrin grew by ${(peak.app - idle.app) / MiB} MiB`);
  assert.ok(
    peak.web - idle.web < 128 * MiB,
    `the web process grew by ${(peak.web - idle.web) / MiB} MiB`,
  );

  const result = await app.session.waitFor(
    "every line",
    () => window.__flow.done && window.__flow,
    60000,
  );
  assert.equal(result.bad, null);
  assert.equal(result.next, lines + 1);
});

test("hostile calls get an answer each, and the application lives on", async () => {
  const answers = await app.session.run(async () => {
    const deep = (n) => "[".repeat(n) + "]".repeat(n);
    const lines = [
      '{"cmd":"keychain_get","args":{"key":"k"},"bytes":"yes"}',
      '{"cmd":42}',
      '{"cmd":null}',
      `{"cmd":"keychain_get","args":${deep(100000)}}`,
      "not json",
      '{"cmd":"local_spawn","args":{"command":' + deep(50000) + "}}",
      '{"cmd":"plugin:window|is_fullscreen","args":{"value":' + deep(300) + "}}",
    ];
    // The raw channel, as any script of the page could use it.
    let next = 1e9;
    const post = (text) =>
      new Promise((resolve) => {
        const id = String(next++);
        const done = (event) => {
          if (!event.detail.startsWith(id + "\n")) return;
          window.removeEventListener("plovrin:reply", done);
          const reply = event.detail.slice(id.length + 1); // its place in the order, then the envelope
          resolve(JSON.parse(reply.slice(reply.indexOf("\n") + 1)));
        };
        window.addEventListener("plovrin:reply", done);
        window.dispatchEvent(new CustomEvent("plovrin:call", { detail: id + "\n" + text }));
      });
    const out = [];
    for (const line of lines) out.push(await post(line));
    out.push(await window.__PLOVRIN__.invoke("keychain_get", {}).catch((e) => e));
    return out;
  });
  const deepError = { ok: false, error: "malformed call: nested deeper than 256 levels" };
  assert.deepEqual(answers.slice(0, 6), [
    { ok: false, error: "malformed call: bytes must be a boolean" },
    { ok: false, error: "malformed call: cmd must be a string" },
    { ok: false, error: "malformed call: cmd must be a string" },
    deepError,
    { ok: false, error: "malformed call: not JSON" },
    deepError,
  ]);
  assert.deepEqual(answers[6], deepError);
  assert.match(answers[7], /^invalid args `key` for command `keychain_get`/);
});

test("a frame inside the page cannot reach the host", async () => {
  await app.session.run(() => {
    for (const sandbox of [null, "allow-scripts"]) {
      const frame = document.createElement("iframe");
      if (sandbox) frame.setAttribute("sandbox", sandbox);
      frame.srcdoc = "<p>inner</p>";
      document.body.appendChild(frame);
    }
  });
  await app.session.waitFor("the frames", () => document.querySelectorAll("iframe").length === 2);
  for (const index of [0, 1]) {
    await app.session.request("POST", "/frame", { id: index });
    const seen = await app.session.run(
      withPull(async (pullEvents) => {
        const pulled = await pullEvents();
        const handlers = window.webkit?.messageHandlers;
        const channel = handlers && handlers.plovrin;
        let answered = null;
        if (channel) {
          answered = await Promise.race([
            channel
              .postMessage('{"cmd":"keychain_get","args":{"key":"k"}}')
              .then(String, (e) => `refused: ${e}`),
            new Promise((r) => setTimeout(() => r(null), 1000)),
          ]);
        }
        return {
          channel: !!channel || !!handlers?.plovrinEvents,
          bridge: !!window.__PLOVRIN__,
          answered,
          pulled,
        };
      }),
    );
    await app.session.request("POST", "/frame/parent", {});
    assert.deepEqual(
      seen,
      { channel: false, bridge: false, answered: null, pulled: refusedPulls },
      `frame ${index}`,
    );
  }
  // Nor can the page's own scripts take the events past the bridge, which
  // still delivers them; the page itself still calls.
  const page = await app.session.run(
    withPull(async (pullEvents) => {
      const pulled = await pullEvents();
      const handlers = window.webkit.messageHandlers;
      const channel = !!handlers.plovrin || !!handlers.plovrinEvents;
      let seen = 0;
      const id = window.__PLOVRIN__.listen("bench-event", () => seen++);
      await window.__PLOVRIN__.invoke("__bench_emit", { count: 5, size: 10 });
      window.__PLOVRIN__.unlisten(id);
      const answered = await window.__PLOVRIN__.invoke("keychain_get", {}).catch(() => "answered");
      return { pulled, channel, seen, answered };
    }),
  );
  assert.deepEqual(page, { pulled: refusedPulls, channel: false, seen: 5, answered: "answered" });
});

// What a script other than the bridge's gets when it asks for the page's
// events (run in the page or a frame).
const refusedPulls = ["refused", "refused", "refused"];
const pullEvents = () =>
  Promise.all(
    [{}, { headers: { "X-Plovrin-Pull": "0 new" } }, { headers: { "X-Plovrin-Pull": "new" } }].map(
      (init) =>
        Promise.race([
          fetch("orvella://app/__plovrin/events", init).then(
            (r) => `status ${r.status}`,
            () => "refused",
          ),
          new Promise((r) => setTimeout(() => r("held"), 1000)),
        ]),
    ),
  );
const withPull = (fn) => `() => (${fn})(${pullEvents})`;

const checkOrder = async (session) => {
  const result = await session.run(async () => {
    const host = window.__PLOVRIN__;
    // Stream output, then the close of its session.
    const seen = [];
    const ids = [
      host.listen("local-pty-output", (p) => seen.push({ id: p.sessionId, data: p.data })),
      host.listen("ssh-status", (p) => seen.push({ id: p.sessionId, status: p.status })),
    ];
    const id = await host.invoke("local_spawn", { command: ["sh", "-c", "seq 1 200000"] });
    const end = Date.now() + 20000;
    while (!seen.some((e) => e.id === id && e.status === "disconnected") && Date.now() < end)
      await new Promise((r) => setTimeout(r, 50));
    const mine = seen.filter((e) => e.id === id);
    const text = mine
      .filter((e) => e.data !== undefined)
      .map((e) => e.data)
      .join("");
    const lines = text.split("\r\n").filter((l) => l !== "");
    let inOrder = lines.length === 200000;
    for (let i = 0; inOrder && i < lines.length; i++) inOrder = lines[i] === String(i + 1);
    // Events emitted before a reply, in batches of every size, are all in
    // when the reply arrives.
    const counts = [];
    let got = 0;
    ids.push(host.listen("bench-event", () => got++));
    for (const [count, size] of [
      [1, 10],
      [300, 100],
      [40, 64 * 1024],
    ]) {
      got = 0;
      await host.invoke("__bench_emit", { count, size });
      counts.push(got === count);
    }
    ids.forEach((i) => host.unlisten(i));
    return { last: mine.at(-1), inOrder, counts };
  });
  assert.equal(result.last.status, "disconnected", "the close comes after all output");
  assert.ok(result.inOrder, "every line once, in order");
  assert.deepEqual(result.counts, [true, true, true]);
};

test("events reach the page in the order they were emitted, and before the reply that follows them", async () => {
  assert.doesNotMatch(app.driverOutput(), /no web process extension/);
  await checkOrder(app.session);
});

test("without its web process extension the application says so, and the page pulls its events in the same order", async () => {
  const dir = mkdtempSync(join(tmpdir(), "plovrin-alone-"));
  const binary = join(dir, "plovrin");
  copyFileSync(appBinary, binary);
  chmodSync(binary, 0o755);
  const alone = await startApp({ binary });
  try {
    assert.match(alone.driverOutput(), /no web process extension in .*: the page pulls its events/);
    await checkOrder(alone.session);
  } finally {
    await alone.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

test("a new document resumes a stream that the old one left paused", async () => {
  const { app: appPid } = app.processes();
  await app.session.run(async () => {
    const host = window.__PLOVRIN__;
    host.onFlow(() => {}); // this page acknowledges nothing any more
    const id = await host.invoke("local_spawn", {
      command: ["sh", "-c", "read go; exec seq 1 2000000"],
    });
    await host.invoke("local_send", { sessionId: id, data: "\n" });
  });
  const seq = await waitFor("seq", () => descendants(appPid, "seq")[0], 5000);
  let before = -1;
  await waitFor("the program to be held back", async () => {
    const now = written(seq);
    const still = now > 0 && now === before;
    before = now;
    await sleep(200);
    return still;
  });
  await app.session.refresh();
  await waitFor("the program to finish", () => !descendants(appPid, "seq").includes(seq), 30000);
  // The new document gets its events: the old one's request takes none of them.
  const seen = await app.session.run(async () => {
    const host = window.__PLOVRIN__;
    let count = 0;
    const id = host.listen("bench-event", () => count++);
    await host.invoke("__bench_emit", { count: 3, size: 10 });
    host.unlisten(id);
    return count;
  });
  assert.equal(seen, 3);
});
