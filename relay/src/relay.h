#pragma once
// What every handler works with: the store, the ID-token signer, the hook rate
// limiter and the open event streams.
#include <glib.h>

#include <cstdint>

#include "event_streams.h"
#include "id_tokens.h"
#include "options.h"
#include "rate_limiter.h"
#include "store.h"

namespace relay {

inline constexpr std::size_t kMaxHookBody = 64 * 1024;
inline constexpr int kSnapshotSize = 50;
inline constexpr std::int64_t kMaxTokensPerUser = 100;

struct Relay {
  Relay(const Options& o, Store& s, const IdTokens& t)
      : options(o), store(s), id_tokens(t), limiter(o.rate_limit_per_minute), streams(s) {}

  const Options& options;
  Store& store;
  const IdTokens& id_tokens;
  RateLimiter limiter;
  EventStreams streams;
};

inline std::int64_t now_ms() { return g_get_real_time() / 1000; }
inline std::int64_t now_seconds() { return g_get_real_time() / G_USEC_PER_SEC; }

}  // namespace relay
