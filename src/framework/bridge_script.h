#pragma once
// The page's side of the command bridge, in two scripts injected into the top
// frame before any page script runs.
//
// The message channel to the host lives in a script world of its own
// (kBridgeWorld): the page's scripts cannot reach it, and neither can any
// frame inside the page, since the channel script is injected into the top
// frame only. The page's world gets window.__PLOVRIN__ (invoke / listen /
// unlisten / onFlow), whose calls cross to the channel as DOM events carrying
// strings, the one thing both worlds share. Replies come back as {"ok":…}
// envelopes so that a failed call rejects with the plain error string.
//
// Events are never sent as scripts (whose source text the web process keeps
// until a full collection, which a page that draws all the time never gets).
// A batch is a JSON array of events [seq, event, payload(, stream, bytes,
// generation)], then a newline and the host's number of the document. The
// channel's first request to kEventsPath, with the token that the host writes
// into the channel script (kTokenMark), learns that number; where the web
// process extension marked the bridge world (kPushMark), the request says
// "push" and the host sends every later batch through the extension, which
// calls kTakeFunction with it (app_events.cpp, web_extension.cpp); a batch of
// another document is dropped. Without the extension the channel pulls: it
// keeps one request outstanding, which the host answers when it has events,
// repeating the number (the first one says "new"); a request of another
// document gets status 410, and the channel stops; one that failed to load is
// made again. Beside it the channel keeps a message to the plovrinEvents
// handler outstanding, whose reply the host uses for a small batch within a
// budget (a key's echo: a reply comes in one piece, a body in many). The
// order below holds across every way.
//
// Replies and events share one sequence per document: the page runs them in
// the host's order (a reply without a number, at once), through
// _emit(event, payload[, stream, bytes, generation]). After the listeners of
// stream output ran, the page acknowledges it through the hook that onFlow
// installs (ui/src/platform), or at once when none is installed.
namespace plovrin::framework {

inline constexpr const char* kBridgeWorld = "plovrin-bridge";
inline constexpr const char* kEventsPath = "/__plovrin/events";
inline constexpr const char* kPullHeader = "X-Plovrin-Pull";
inline constexpr const char* kTokenMark = "@TOKEN@";
// The web process extension's (web_extension.cpp): the host's message with a
// batch, the channel's function that takes it, and the mark of the extension.
inline constexpr const char* kEventsMessage = "plovrin-events";
inline constexpr const char* kTakeFunction = "__plovrinTake";
inline constexpr const char* kPushMark = "__plovrinPush";

inline constexpr const char* kChannelScript = R"JS((() => {
  const channel = window.webkit && window.webkit.messageHandlers.plovrin;
  if (!channel) return;
  const answer = (id, reply) =>
    window.dispatchEvent(new CustomEvent("plovrin:reply", { detail: id + "\n" + reply }));
  window.addEventListener("plovrin:call", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    const cut = text.indexOf("\n");
    const id = text.slice(0, cut);
    channel.postMessage(text.slice(cut + 1)).then(
      (reply) => answer(id, String(reply)),
      (error) => answer(id, "\n" + JSON.stringify({ ok: false, error: String(error && error.message || error) })));
  });
  const hand = (text) => {
    const cut = text.lastIndexOf("\n");
    window.dispatchEvent(new CustomEvent("plovrin:events", { detail: text.slice(0, cut) }));
    return text.slice(cut + 1);
  };
  // Batches the host sends through the extension; those that come before the
  // first answer wait for the document's number, and an older document's go.
  let push = false;
  let own = null;
  const early = [];
  const ours = (text) => text.slice(text.lastIndexOf("\n") + 1) === own;
  window.__plovrinTake = (text) => {
    if (own === null) early.push(text);
    else if (ours(text)) hand(text);
  };
  const quickChannel = window.webkit.messageHandlers.plovrinEvents;
  let quick = null;
  const quickPull = (number) =>
    quickChannel.postMessage(number).then((text) => quickPull(hand(String(text))), () => {});
  const pull = (generation) => {
    fetch("orvella://app/__plovrin/events", {
      headers: { "X-Plovrin-Pull": "@TOKEN@ " + generation },
      cache: "no-store",
    }).then((response) => {
      if (response.status !== 200) return;
      return response.text().then((text) => {
        const number = hand(text);
        if (push) {
          own = number;
          for (const t of early.splice(0)) if (ours(t)) hand(t);
          return;
        }
        if (quick === null) quickPull((quick = number));
        pull(number);
      });
    }).catch((e) => {
      // Not a refusal (that is a status): the load itself failed.
      console.error("plovrin: pulling events again", e);
      setTimeout(() => pull(generation), 100);
    });
  };
  // A request open before the load event would hold the document's load.
  const start = () => {
    push = window.__plovrinPush === true;
    pull(push ? "push" : "new");
  };
  if (document.readyState === "complete") start();
  else window.addEventListener("load", start, { once: true });
})();)JS";

inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__PLOVRIN__) return;
  const listeners = new Map();
  const pending = new Map();
  let nextListener = 1;
  let nextCall = 1;
  let flowHook = null;
  // The host's order of events and replies (see above).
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
    const text = event.detail;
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
    if (typeof event.detail !== "string") return;
    let batch;
    try { batch = JSON.parse(event.detail); } catch (e) { console.error(e); return; }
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
  const unlisten = (id) => { listeners.delete(id); };
  const onFlow = (hook) => { flowHook = typeof hook === "function" ? hook : null; };
  const emit = (event, payload, stream, bytes, generation) => {
    for (const { event: name, handler } of listeners.values()) {
      if (name !== event) continue;
      try { handler(payload); } catch (e) { console.error(e); }
    }
    if (stream === undefined) return;
    if (flowHook) {
      try { flowHook(stream, bytes, generation); return; } catch (e) { console.error(e); }
    }
    invoke("__plovrin_ack", [generation, stream, bytes]).catch(() => {});
  };
  Object.defineProperty(window, "__PLOVRIN__", {
    value: Object.freeze({ invoke, listen, unlisten, onFlow, _emit: emit }),
    writable: false, configurable: false,
  });
})();)JS";
}  // namespace plovrin::framework
