#pragma once
// The page's side of the command bridge, injected into the top frame before any
// page script runs: window.__PLOVRIN__ with invoke / listen / unlisten. Replies
// come back as {"ok":…} envelopes so that a failed call rejects with the plain
// error string; events arrive through _emit.
namespace plovrin::framework {
inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__PLOVRIN__ || !window.webkit || !window.webkit.messageHandlers.plovrin) return;
  const channel = window.webkit.messageHandlers.plovrin;
  const listeners = new Map();
  let nextListener = 1;
  const invoke = (cmd, args) => {
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const message = JSON.stringify({
      cmd: String(cmd),
      args: bytes || args === undefined ? {} : args,
      bytes,
    });
    return channel.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  };
  const listen = (event, handler) => {
    const id = nextListener++;
    listeners.set(id, { event: String(event), handler });
    return id;
  };
  const unlisten = (id) => { listeners.delete(id); };
  const emit = (event, payload) => {
    for (const { event: name, handler } of listeners.values()) {
      if (name !== event) continue;
      try { handler(payload); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, "__PLOVRIN__", {
    value: Object.freeze({ invoke, listen, unlisten, _emit: emit }),
    writable: false, configurable: false,
  });
})();)JS";
}  // namespace plovrin::framework
