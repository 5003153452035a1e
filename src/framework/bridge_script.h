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
// Events arrive through _emit(event, payload[, stream, bytes, generation]):
// stream output carries its stream's key and byte count beside the payload,
// and after the listeners ran the page acknowledges them through the hook that
// onFlow installs (ui/src/platform), or at once when none is installed.
namespace plovrin::framework {

inline constexpr const char* kBridgeWorld = "plovrin-bridge";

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
      (error) => answer(id, JSON.stringify({ ok: false, error: String(error && error.message || error) })));
  });
})();)JS";

inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__PLOVRIN__) return;
  const listeners = new Map();
  const pending = new Map();
  let nextListener = 1;
  let nextCall = 1;
  let flowHook = null;
  window.addEventListener("plovrin:reply", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    const cut = text.indexOf("\n");
    const id = Number(text.slice(0, cut));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    try {
      const reply = JSON.parse(text.slice(cut + 1));
      if (reply.ok) call.resolve(reply.value);
      else call.reject(reply.error);
    } catch (e) {
      call.reject(String(e));
    }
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
