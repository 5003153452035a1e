#pragma once
// Streaming UTF-8 decoding for terminal output that arrives in arbitrary chunks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plovrin {

// Appends `chunk` to `pending` and returns the text that can be decoded now.
// Each invalid sequence becomes one U+FFFD and the valid text around it is
// kept; only an incomplete sequence at the very end (at most 3 bytes) stays in
// `pending` for the next chunk.
std::string drain_utf8(std::string& pending, std::string_view chunk);

// Decodes a complete byte string, each invalid sequence becoming one U+FFFD
// (an incomplete sequence at the end included).
std::string decode_utf8_lossy(std::string_view bytes);
// The same, reusing the buffer when it is valid already.
std::string into_utf8_lossy(std::string bytes);

bool is_valid_utf8(std::string_view bytes);

// The code point of the character at `s[i]` (i < s.size()), its length in
// `len`. An invalid sequence is U+FFFD, its length that of the maximal invalid
// subpart, as the decoders above count it.
uint32_t code_point_at(std::string_view s, size_t i, size_t& len);

}  // namespace plovrin
