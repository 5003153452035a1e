// Anonymous accounts: a sign-in creates a user; its refresh token buys fresh
// ID tokens for that same user, and a new refresh token each time.
#include "crypto.h"
#include "routes.h"

namespace relay {
namespace {

// Only a hash is stored, so a copy of the database does not let anyone in.
std::string refresh_hash(const std::string& refresh_token) {
  return base64url_encode(sha256(refresh_token));
}

Response session(Relay& relay, const std::string& uid, const std::string& refresh_token) {
  return json_response(200, {{"uid", uid},
                             {"idToken", relay.id_tokens.issue(uid, now_seconds())},
                             {"refreshToken", refresh_token},
                             {"expiresIn", kIdTokenLifetimeSeconds}});
}

Response internal(const std::string& error) {
  g_warning("%s", error.c_str());
  return error_response(500, "INTERNAL", "the relay could not store the account");
}

}  // namespace

std::optional<std::string> authenticated_user(Relay& relay, const Request& req) {
  auto token = req.bearer();
  if (!token) return std::nullopt;
  auto uid = relay.id_tokens.verify(*token, now_seconds());
  if (!uid) return std::nullopt;
  // Signed by this relay, yet for a user it does not have (a database
  // started afresh beside an old key): no one to act for.
  auto exists = relay.store.user_exists(*uid);
  if (!exists) g_warning("%s", exists.error().c_str());
  if (!exists || !*exists) return std::nullopt;
  return uid;
}

Response sign_in_anonymously(Relay& relay, const Request& req) {
  // Each sign-up is a user kept for good: one client cannot make them
  // without end (on loopback every local program shares the address).
  const char* host = soup_server_message_get_remote_host(req.message());
  if (!relay.signups.allow(host ? host : "", RateLimiter::Clock::now()))
    return error_response(429, "RESOURCE_EXHAUSTED", "too many sign-ups from this address");
  std::string uid = random_token(16);
  std::string refresh_token = random_token(32);
  std::int64_t now = now_ms();
  if (auto r = relay.store.create_user(uid, now); !r) return internal(r.error());
  if (auto r = relay.store.add_refresh_token(refresh_hash(refresh_token), uid, now); !r)
    return internal(r.error());
  return session(relay, uid, refresh_token);
}

namespace {

std::optional<std::string> refresh_token_of(const Request& req) {
  auto body = nlohmann::json::parse(req.body(), nullptr, false);
  if (!body.is_object() || !body.contains("refreshToken") || !body["refreshToken"].is_string())
    return std::nullopt;
  return body["refreshToken"].get<std::string>();
}

Response refresh_token_expected() {
  return error_response(400, "INVALID_ARGUMENT", "expected {\"refreshToken\": \"...\"}");
}

}  // namespace

Response refresh_id_token(Relay& relay, const Request& req) {
  auto refresh_token = refresh_token_of(req);
  if (!refresh_token) return refresh_token_expected();
  std::string next = random_token(32);
  auto use =
      relay.store.use_refresh_token(refresh_hash(*refresh_token), refresh_hash(next), now_ms());
  if (!use) return internal(use.error());
  switch (use->kind) {
    case RefreshUse::kRotated:
      return session(relay, use->uid, next);
    case RefreshUse::kUnknown:
      return error_response(401, "UNAUTHENTICATED", "unknown refresh token");
    case RefreshUse::kRevoked:
      return error_response(401, "UNAUTHENTICATED", "revoked refresh token");
    case RefreshUse::kReused:
      g_message("a replaced refresh token was presented again; the user's sessions are revoked");
      return error_response(401, "UNAUTHENTICATED", "revoked refresh token");
  }
  return internal("unexpected refresh outcome");
}

Response revoke_refresh_token(Relay& relay, const Request& req) {
  // The user's valid ID token ends its sessions; so does a live refresh token.
  if (auto uid = authenticated_user(relay, req)) {
    if (auto r = relay.store.revoke_user_refresh_tokens(*uid, now_ms()); !r)
      return internal(r.error());
    return json_response(200, nlohmann::json::object());
  }
  auto refresh_token = refresh_token_of(req);
  if (!refresh_token) return refresh_token_expected();
  if (auto r = relay.store.revoke_refresh_tokens(refresh_hash(*refresh_token), now_ms()); !r)
    return internal(r.error());
  // The same answer for a token that was never valid: nothing to learn from it.
  return json_response(200, nlohmann::json::object());
}

}  // namespace relay
