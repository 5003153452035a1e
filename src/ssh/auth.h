/*
 * Holds the SSH authentication choice, either a password or a private key with an optional
 * passphrase, and decodes it from a JSON argument. Decoding checks the shape from the outside in
 * and returns the first mismatch as an error text.
 */
#pragma once
// The `auth` argument of ssh_connect: {"Password": "..."} or
// {"PrivateKey": {"key": "...", "passphrase": "..." | null}}.
#include <optional>
#include <string>
#include <variant>

#include "framework/args.h"

namespace plovrin::ssh {

struct AuthMethod {
  struct Password {
    std::string password;
  };
  struct PrivateKey {
    std::string key;
    std::optional<std::string> passphrase;
  };
  std::variant<Password, PrivateKey> method;
};

}  // namespace plovrin::ssh

namespace plovrin::args {

// Mismatches name the kind of value only, never the value: it may be a secret.
template <>
struct ArgKind<ssh::AuthMethod> {
  // Any value that is none of null, boolean, number, string or array is reported as "map".
  static Error invalid_type(const Json& v, const char* expected) {
    const char* kind = v.is_null()      ? "null"
                       : v.is_boolean() ? "boolean"
                       : v.is_number()  ? "number"
                       : v.is_string()  ? "string"
                       : v.is_array()   ? "sequence"
                                        : "map";
    return fail(std::string("invalid type: ") + kind + ", expected " + expected);
  }

  static Result<ssh::AuthMethod> decode(const Json& v) {
    constexpr const char* expected = "enum AuthMethod";
    // A bare string is refused as a unit variant, because both variants carry data.
    if (v.is_string()) return fail(std::string("invalid type: unit variant, expected ") + expected);
    if (!v.is_object()) return invalid_type(v, expected);
    // The object must hold exactly one key, the variant's name; for example, {} gives "invalid
    // length 0".
    if (v.size() != 1)
      return fail("invalid length " + std::to_string(v.size()) +
                  ", expected map with a single key");
    // The object's own key and value: items() would hand out a temporary.
    const auto only = v.begin();
    const std::string& name = only.key();
    const Json& value = only.value();
    if (name == "Password") {
      if (!value.is_string()) return invalid_type(value, "a string");
      return ssh::AuthMethod{ssh::AuthMethod::Password{value.get<std::string>()}};
    }
    if (name == "PrivateKey") {
      if (!value.is_object()) return invalid_type(value, "struct variant AuthMethod::PrivateKey");
      auto key = value.find("key");
      if (key == value.end()) return fail("missing field `key`");
      if (!key->is_string()) return invalid_type(*key, "a string");
      ssh::AuthMethod::PrivateKey out{key->get<std::string>(), std::nullopt};
      // A missing or null passphrase leaves nullopt; any other value that is not a string fails.
      if (auto pass = value.find("passphrase"); pass != value.end() && !pass->is_null()) {
        if (!pass->is_string()) return invalid_type(*pass, "a string");
        out.passphrase = pass->get<std::string>();
      }
      return ssh::AuthMethod{std::move(out)};
    }
    // Only the key is echoed here, never its value, so a secret cannot reach the message.
    return fail("unknown variant `" + name + "`, expected `Password` or `PrivateKey`");
  }
};

}  // namespace plovrin::args
