#pragma once
// What every serving thread shares: the store, the ID-token signer, the hook
// rate limiter, the count of open connections, the event writer and the map
// of open streams.
#include <glib.h>

#include <cstdint>

#include "connections.h"
#include "event_writer.h"
#include "id_tokens.h"
#include "options.h"
#include "rate_limiter.h"
#include "store.h"
#include "stream_hub.h"

namespace relay {

inline constexpr std::size_t kMaxHookBody = 64 * 1024;
inline constexpr int kSnapshotSize = 50;
inline constexpr std::int64_t kMaxTokensPerUser = 100;

struct Relay {
  Relay(const Options& o, Store& s, const IdTokens& t)
      : options(o),
        store(s),
        id_tokens(t),
        limiter(o.rate_limit_per_minute),
        signups(o.signups_per_hour, std::chrono::hours(1)),
        gate(o.limits.max_connections),
        writer(s, hub) {}

  const Options& options;
  Store& store;
  const IdTokens& id_tokens;
  RateLimiter limiter;  // hook posts per token
  RateLimiter signups;  // anonymous sign-ups per client address
  ConnectionGate gate;
  StreamHub hub;
  EventWriter writer;  // last: its thread uses the members above
};

inline std::int64_t now_ms() { return g_get_real_time() / 1000; }
inline std::int64_t now_seconds() { return g_get_real_time() / G_USEC_PER_SEC; }

}  // namespace relay
