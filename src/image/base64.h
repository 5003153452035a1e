#pragma once
// Base64 of RFC 4648 (standard alphabet, "=" padding). Decoding is strict: only
// the canonical encoding of some bytes is accepted, so no whitespace, no missing
// or extra padding and no stray bits in the last character.
#include <string>
#include <string_view>

#include "common/result.h"

namespace plovrin::image {

std::string base64_encode(std::string_view bytes);

// For encoding in pieces: the text length of `n` bytes, and the text of `bytes`
// written at `out` (padded when bytes.size() is not a multiple of 3, so only the
// last piece may be such). Returns the end of what was written.
constexpr size_t base64_encoded_size(size_t n) { return (n + 2) / 3 * 4; }
char* base64_encode_to(std::string_view bytes, char* out);

// The error describes the first fault: an invalid character (its value and
// offset), an invalid length, invalid padding or an invalid last character.
Result<std::string> base64_decode(std::string_view text);

}  // namespace plovrin::image
