// Anonymous accounts: a sign-in creates a user; its refresh token buys fresh
// ID tokens for that same user.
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
  return relay.id_tokens.verify(*token, now_seconds());
}

Response sign_in_anonymously(Relay& relay, const Request&) {
  std::string uid = random_token(16);
  std::string refresh_token = random_token(32);
  std::int64_t now = now_ms();
  if (auto r = relay.store.create_user(uid, now); !r) return internal(r.error());
  if (auto r = relay.store.add_refresh_token(refresh_hash(refresh_token), uid, now); !r)
    return internal(r.error());
  return session(relay, uid, refresh_token);
}

Response refresh_id_token(Relay& relay, const Request& req) {
  auto body = nlohmann::json::parse(req.body(), nullptr, false);
  if (!body.is_object() || !body.contains("refreshToken") || !body["refreshToken"].is_string())
    return error_response(400, "INVALID_ARGUMENT", "expected {\"refreshToken\": \"...\"}");
  std::string refresh_token = body["refreshToken"].get<std::string>();
  auto owner = relay.store.refresh_token_owner(refresh_hash(refresh_token));
  if (!owner) return internal(owner.error());
  if (!owner->has_value()) return error_response(401, "UNAUTHENTICATED", "unknown refresh token");
  return session(relay, **owner, refresh_token);
}

}  // namespace relay
