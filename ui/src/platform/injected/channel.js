// The page's message channel to the host. The host injects this script as it
// is (embedded at build time, not part of the page's bundle) into the top frame
// alone, before any page script runs, in a script world of its own that the
// page's scripts and the frames inside the page cannot reach. It carries calls
// from ./bridge.js to the host and their replies back, and the page's events
// the other way, all as DOM events with strings, the one thing both worlds
// share. The wire between host and channel is described in
// src/framework/bridge_script.h.
(() => {
  // The page's window, with the names WebKit and the host add to it.
  const page = /** @type {any} */ (window);
  const channel = page.webkit && page.webkit.messageHandlers.plovrin;
  if (!channel) return;
  // This run's secret. The host writes it in, as a JSON string in place of the
  // string below, before it injects the script.
  const token = "@TOKEN@";
  const answer = (id, reply) =>
    window.dispatchEvent(new CustomEvent("plovrin:reply", { detail: id + "\n" + reply }));
  window.addEventListener("plovrin:call", (event) => {
    const text = /** @type {CustomEvent} */ (event).detail;
    if (typeof text !== "string") return;
    const cut = text.indexOf("\n");
    const id = text.slice(0, cut);
    channel.postMessage(text.slice(cut + 1)).then(
      (reply) => answer(id, String(reply)),
      (error) =>
        answer(
          id,
          "\n" + JSON.stringify({ ok: false, error: String((error && error.message) || error) }),
        ),
    );
  });
  // Hands a batch to the page's world; gives back its document's number.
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
  page.__plovrinTake = (text) => {
    if (own === null) early.push(text);
    else if (ours(text)) hand(text);
  };
  const quickChannel = page.webkit.messageHandlers.plovrinEvents;
  let quick = null;
  const quickPull = (number) =>
    quickChannel.postMessage(number).then(
      (text) => quickPull(hand(String(text))),
      () => {},
    );
  const pull = (generation) => {
    fetch("orvella://app/__plovrin/events", {
      headers: { "X-Plovrin-Pull": token + " " + generation },
      cache: "no-store",
    })
      .then((response) => {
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
      })
      .catch((e) => {
        // Not a refusal (that is a status): the load itself failed.
        console.error("plovrin: pulling events again", e);
        setTimeout(() => pull(generation), 100);
      });
  };
  // A request open before the load event would hold the document's load.
  const start = () => {
    push = page.__plovrinPush === true;
    pull(push ? "push" : "new");
  };
  if (document.readyState === "complete") start();
  else window.addEventListener("load", start, { once: true });
})();
