// window.__PLOVRIN__, the page's door to the host (ui/src/platform/core.ts
// uses it): invoke, listen, unlisten and onFlow. The host injects this script
// as it is (embedded at build time, not part of the page's bundle) into the
// top frame's own world before any page script runs. Its calls and the host's
// replies and events cross to ./channel.js as DOM events carrying strings.
//
// Replies and events share one sequence per document, and the page runs them
// in the host's order (src/framework/bridge_script.h): a reply without a
// number at once, the others when every number before theirs has run.
(() => {
  // The page's window, with the names this script adds to it.
  const page = /** @type {any} */ (window);
  if (page.__PLOVRIN__) return;
  const listeners = new Map();
  const pending = new Map();
  let nextListener = 1;
  let nextCall = 1;
  let flowHook = null;
  // Batches are runs of numbers; coming by two ways, they wait here in order.
  let next = 1;
  const batches = [];
  let at = 0;
  const replies = new Map();
  let draining = false;
  const drain = () => {
    if (draining) return;
    draining = true;
    try {
      for (;;) {
        const batch = batches[0];
        const unit = batch && batch[at];
        if (unit && unit[0] <= next) {
          next = unit[0] + 1;
          if (++at === batch.length) {
            batches.shift();
            at = 0;
          }
          emit(unit[1], unit[2], unit[3], unit[4], unit[5]);
          continue;
        }
        const reply = replies.get(next);
        if (!reply) break;
        replies.delete(next++);
        reply();
      }
    } finally {
      draining = false;
    }
  };
  window.addEventListener("plovrin:reply", (event) => {
    const text = /** @type {CustomEvent} */ (event).detail;
    if (typeof text !== "string") return;
    const cut = text.indexOf("\n");
    const id = Number(text.slice(0, cut));
    const cut2 = text.indexOf("\n", cut + 1);
    const seq = cut2 < 0 ? "" : text.slice(cut + 1, cut2);
    // A reply to a call made past invoke still takes its place in the order.
    const settle = () => {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      try {
        const reply = JSON.parse(text.slice(cut2 + 1));
        if (reply.ok) call.resolve(reply.value);
        else call.reject(reply.error);
      } catch (e) {
        call.reject(String(e));
      }
    };
    if (seq === "" || Number(seq) < next) return settle();
    replies.set(Number(seq), settle);
    drain();
  });
  window.addEventListener("plovrin:events", (event) => {
    const text = /** @type {CustomEvent} */ (event).detail;
    if (typeof text !== "string") return;
    let batch;
    try {
      batch = JSON.parse(text);
    } catch (e) {
      console.error(e);
      return;
    }
    if (!Array.isArray(batch)) return;
    if (!batch.length || !Array.isArray(batch[0])) return;
    let i = batches.length;
    while (i > (at ? 1 : 0) && batches[i - 1][0][0] > batch[0][0]) i--;
    batches.splice(i, 0, batch);
    drain();
  });
  const invoke = (cmd, args) => {
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const message = JSON.stringify({
      cmd: String(cmd),
      args: bytes || args === undefined ? {} : args,
      bytes,
    });
    const id = nextCall++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      window.dispatchEvent(new CustomEvent("plovrin:call", { detail: id + "\n" + message }));
    });
  };
  const listen = (event, handler) => {
    const id = nextListener++;
    listeners.set(id, { event: String(event), handler });
    return id;
  };
  const unlisten = (id) => {
    listeners.delete(id);
  };
  const onFlow = (hook) => {
    flowHook = typeof hook === "function" ? hook : null;
  };
  // After the listeners of stream output ran, the page acknowledges it through
  // the hook that onFlow installs, or at once when none is installed.
  const emit = (event, payload, stream, bytes, generation) => {
    for (const { event: name, handler } of listeners.values()) {
      if (name !== event) continue;
      try {
        handler(payload);
      } catch (e) {
        console.error(e);
      }
    }
    if (stream === undefined) return;
    if (flowHook) {
      try {
        flowHook(stream, bytes, generation);
        return;
      } catch (e) {
        console.error(e);
      }
    }
    invoke("__plovrin_ack", [generation, stream, bytes]).catch(() => {});
  };
  Object.defineProperty(window, "__PLOVRIN__", {
    value: Object.freeze({ invoke, listen, unlisten, onFlow, _emit: emit }),
    writable: false,
    configurable: false,
  });
})();
