#pragma once
// Randomness, encodings and MACs for tokens and the ID-token key.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

// Bytes from getrandom(2); aborts the process if the kernel cannot supply them,
// since every token would otherwise be guessable.
std::string random_bytes(std::size_t n);
// A URL-safe random text carrying `bytes` bytes of entropy.
std::string random_token(std::size_t bytes = 32);

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

std::string hmac_sha256(std::string_view key, std::string_view data);
std::string sha256(std::string_view data);
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace relay
