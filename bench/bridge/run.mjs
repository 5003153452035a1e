// Bridge benchmark, in the real application's web view:
//  1. median round trip of invoke() on a trivial command, against a bare WebKit
//     script-message echo (no JSON envelope, no dispatcher) in the same view;
//  2. event throughput with 64 KiB payloads, against a bare loop of
//     evaluate_javascript calls carrying the same payload.
// Prints the ratios (targets: invoke within 1.3x of the echo, events at least
// 0.8x of the bare loop).
import { startApp } from "../../tests/e2e/harness.mjs";

// The measurements run as one script in the page: far longer than the web
// driver's 30 s default for a script on a loaded machine.
const SCRIPT_TIMEOUT_MS = 15 * 60 * 1000;

const app = await startApp();
try {
  await app.session.request("POST", "/timeouts", { script: SCRIPT_TIMEOUT_MS });
  const result = await app.session.run(async () => {
    const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const host = window.__PLOVRIN__;
    const echo = window.webkit.messageHandlers.benchEcho;
    // A trivial command: closing a shell that does not exist succeeds at once.
    // Without the SSH commands in the table, an unknown name is the next best.
    const trivial = await host.invoke("ssh_shell_close", { shellId: "none" }).then(
      () => ["ssh_shell_close", { shellId: "none" }],
      () => ["__no_such_command", {}],
    );
    const callOurs = () => host.invoke(trivial[0], trivial[1]).catch(() => {});
    const callBare = () => echo.postMessage(JSON.stringify({ cmd: trivial[0], args: trivial[1] }));
    // The page's clock is coarse: time batches of sequential calls.
    const batch = 100;
    const ours = [];
    const bare = [];
    const timeBatch = async (call) => {
      const t = performance.now();
      for (let i = 0; i < batch; i++) await call();
      return (performance.now() - t) / batch;
    };
    await timeBatch(callOurs);
    await timeBatch(callBare);
    for (let i = 0; i < 30; i++) {
      // interleaved so that both see the same conditions
      ours.push(await timeBatch(callOurs));
      bare.push(await timeBatch(callBare));
    }

    const size = 64 * 1024;
    const count = 400;
    const throughput = async (mode) => {
      let seen = 0;
      let resolveDone;
      const done = new Promise((r) => (resolveDone = r));
      const sink = (p) => {
        if (p.data.length === size && ++seen === count) resolveDone();
      };
      window.__benchSink = sink;
      const id = host.listen("bench-event", sink);
      const t = performance.now();
      await host.invoke(mode, { count, size });
      await done;
      const ms = performance.now() - t;
      host.unlisten(id);
      return (count * size) / 1048576 / (ms / 1000);
    };
    const eventsOurs = [];
    const eventsBare = [];
    for (let i = 0; i < 6; i++) {
      // alternate which goes first, so that neither always follows the other
      if (i % 2) {
        eventsBare.push(await throughput("__bench_eval"));
        eventsOurs.push(await throughput("__bench_emit"));
      } else {
        eventsOurs.push(await throughput("__bench_emit"));
        eventsBare.push(await throughput("__bench_eval"));
      }
    }
    return {
      command: trivial[0],
      invokeMs: median(ours),
      echoMs: median(bare),
      eventsMiBs: median(eventsOurs),
      bareMiBs: median(eventsBare),
    };
  });
  const invokeRatio = result.invokeMs / result.echoMs;
  const eventRatio = result.eventsMiBs / result.bareMiBs;
  console.log(
    `invoke(${result.command}) median ${result.invokeMs.toFixed(3)} ms, bare echo ${result.echoMs.toFixed(3)} ms`,
  );
  console.log(
    `invoke / echo = ${invokeRatio.toFixed(2)}x (target <= 1.3x) ${invokeRatio <= 1.3 ? "ok" : "MISSED"}`,
  );
  console.log(
    `events ${result.eventsMiBs.toFixed(1)} MiB/s, bare evaluate loop ${result.bareMiBs.toFixed(1)} MiB/s`,
  );
  console.log(
    `events / bare = ${eventRatio.toFixed(2)}x (target >= 0.8x) ${eventRatio >= 0.8 ? "ok" : "MISSED"}`,
  );
} finally {
  await app.stop();
}
