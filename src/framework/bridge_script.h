#pragma once
// The page's side of the command bridge, in two scripts injected into the top
// frame before any page script runs (ui/src/platform/injected/).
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
#include <string>
#include <string_view>

namespace plovrin::framework {

inline constexpr const char* kBridgeWorld = "plovrin-bridge";
inline constexpr const char* kEventsPath = "/__plovrin/events";
inline constexpr const char* kPullHeader = "X-Plovrin-Pull";
// The string literal in the channel script that the host replaces with the
// token, itself written as a JSON string: no text of the host's goes into the
// script unquoted.
inline constexpr std::string_view kTokenMark = "\"@TOKEN@\"";
// The web process extension's (web_extension.cpp): the host's message with a
// batch, the channel's function that takes it, and the mark of the extension.
inline constexpr const char* kEventsMessage = "plovrin-events";
inline constexpr const char* kTakeFunction = "__plovrinTake";
inline constexpr const char* kPushMark = "__plovrinPush";

// The two scripts, embedded from ui/src/platform/injected/ at build time: the
// channel (channel.js), with `token` written in as a JSON string in place of
// its kTokenMark, and window.__PLOVRIN__ (bridge.js).
std::string channel_script(std::string_view token);
std::string_view bridge_script();

}  // namespace plovrin::framework
