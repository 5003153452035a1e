// Callable functions: POST /functions/<name> with {"data": ...}, answered with
// {"result": ...} or {"error": {"status", "message"}}.
#include <array>

#include "crypto.h"
#include "routes.h"

namespace relay {
namespace {

using nlohmann::json;

// An error answer made of the HTTP status, the status code text and a message, which failure turns
// into a response.
struct Failure {
  unsigned http;
  const char* status;
  std::string message;
};
using Outcome = std::variant<json, Failure>;

constexpr std::size_t kMaxNameLength = 100;

// Logs the store's error text and gives the caller only a generic message.
Failure internal(const std::string& error) {
  g_warning("%s", error.c_str());
  return {500, "INTERNAL", "the relay could not complete the call"};
}

// Absent timestamps go out as JSON null rather than being left out.
json time_or_null(std::optional<std::int64_t> ms) { return ms ? json(*ms) : json(nullptr); }

Outcome list_hook_tokens(Relay& relay, const std::string& uid, const json&) {
  auto tokens = relay.store.hook_tokens(uid);
  if (!tokens) return internal(tokens.error());
  json list = json::array();
  for (const auto& t : *tokens)
    list.push_back({{"token", t.token},
                    {"name", t.name},
                    {"createdAt", t.created_at},
                    {"lastUsedAt", time_or_null(t.last_used_at)}});
  return json{{"tokens", std::move(list)}};
}

Outcome issue_hook_token(Relay& relay, const std::string& uid, const json& data) {
  HookToken t;
  // The name is optional. A name that is present must be a string of 1 to kMaxNameLength bytes,
  // and it is checked before the quota, so a bad name gets 400 even at the limit.
  if (data.is_object() && data.contains("name")) {
    const json& name = data["name"];
    if (!name.is_string() || name.get<std::string>().empty() ||
        name.get<std::string>().size() > kMaxNameLength)
      return Failure{400, "INVALID_ARGUMENT", "name must be a text of 1 to 100 bytes"};
    t.name = name.get<std::string>();
  }
  auto active = relay.store.active_token_count(uid);
  if (!active) return internal(active.error());
  // The cap applies to the tokens the store counts as active.
  if (*active >= kMaxTokensPerUser)
    return Failure{429, "RESOURCE_EXHAUSTED", "too many tokens; revoke one first"};
  if (t.name.empty()) {
    auto issued = relay.store.issued_token_count(uid);
    if (!issued) return internal(issued.error());
    // The default name comes from the count of tokens issued so far: with 3 issued, the new one is
    // token-4.
    t.name = "token-" + std::to_string(*issued + 1);
  }
  t.token = random_token(32);
  t.created_at = now_ms();
  if (auto r = relay.store.add_hook_token(uid, t); !r) return internal(r.error());
  return json{{"token", t.token}, {"name", t.name}, {"createdAt", t.created_at}};
}

Outcome revoke_hook_token(Relay& relay, const std::string& uid, const json& data) {
  if (!data.is_object() || !data.contains("token") || !data["token"].is_string())
    return Failure{400, "INVALID_ARGUMENT", "expected {\"token\": \"...\"}"};
  auto revoked = relay.store.revoke_hook_token(uid, data["token"].get<std::string>(), now_ms());
  if (!revoked) return internal(revoked.error());
  // The same answer whether the token is someone else's or does not exist.
  if (!*revoked) return Failure{404, "NOT_FOUND", "no such token"};
  // A successful revoke answers {"result": null}.
  return json(nullptr);
}

struct Callable {
  std::string_view name;
  Outcome (*run)(Relay&, const std::string& uid, const json& data);
};

constexpr std::array kCallables = {
    Callable{"listHookTokens", list_hook_tokens},
    Callable{"issueHookToken", issue_hook_token},
    Callable{"revokeHookToken", revoke_hook_token},
};

Response failure(const Failure& f) { return error_response(f.http, f.status, f.message); }

}  // namespace

Response call_function(Relay& relay, const Request& req) {
  // The segment after the prefix names the callable and must match exactly:
  // /functions/listHookTokens looks up listHookTokens.
  std::string_view name = req.path().substr(std::string_view("/functions/").size());
  const Callable* callable = nullptr;
  for (const auto& c : kCallables)
    if (c.name == name) callable = &c;
  // The name is checked before authentication, so an unknown function answers 404 even without a
  // token.
  if (!callable) return failure({404, "NOT_FOUND", "no such function"});

  auto uid = authenticated_user(relay, req);
  if (!uid) return failure({401, "UNAUTHENTICATED", "missing, invalid or expired ID token"});

  // An empty body counts as {}. A parse error yields a discarded value, which is not an object and
  // so gets 400.
  json body = req.body().empty() ? json::object() : json::parse(req.body(), nullptr, false);
  if (!body.is_object())
    return failure({400, "INVALID_ARGUMENT", "the body must be a JSON object {\"data\": ...}"});
  // A missing data member becomes null, so callables receive only an object or null.
  json data = body.contains("data") ? body["data"] : json(nullptr);
  if (!data.is_object() && !data.is_null())
    return failure({400, "INVALID_ARGUMENT", "data must be an object or null"});

  // Each callable returns either a JSON result, wrapped as {"result": ...}, or a Failure, which is
  // sent as an error.
  Outcome out = callable->run(relay, *uid, data);
  if (auto* f = std::get_if<Failure>(&out)) return failure(*f);
  return json_response(200, {{"result", std::get<json>(out)}});
}

}  // namespace relay
