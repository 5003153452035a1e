/*
 * Encodes and decodes standard padded base64 with tables built at compile time. The encoder looks
 * up two characters per 12 bits. It takes six bytes a round from eight-byte loads while eight
 * bytes remain, then three-byte groups, then a padded tail. The decoder ORs one shifted table
 * entry per character, so any invalid character leaves the kBad bit set. It tests that bit once
 * for the body and once for the last quantum. On any refusal, a bad length included, it calls
 * diagnose for a message naming the first fault.
 */
#include "image/base64.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "image/buffer.h"

namespace plovrin::image {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for each 12 bits of input.
constexpr auto kPairs = [] {
  // Entry i holds the characters for its top six and bottom six bits; e.g. 65 (0x041) gives
  // alphabet indices 1 and 1.
  std::array<std::array<char, 2>, 4096> t{};
  for (int i = 0; i < 4096; ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}();

// Six-bit values, 0xFF for every byte outside the alphabet ("=" included).
constexpr auto kValues = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xFF);
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}();

// One table per position in a quantum, each value already shifted into its place
// of the 24 bits; an invalid character sets bit 24, which survives the OR.
constexpr uint32_t kBad = 1u << 24;
constexpr auto shifted(int shift) {
  std::array<uint32_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = kValues[c] == 0xFF ? kBad : uint32_t{kValues[c]} << shift;
  return t;
}
constexpr auto kD0 = shifted(18);
constexpr auto kD1 = shifted(12);
constexpr auto kD2 = shifted(6);
constexpr auto kD3 = shifted(0);

inline uint32_t quantum(const unsigned char* p) {
  // Four valid characters give 24 bits: the first fills bits 23..18 and the last bits 5..0.
  return kD0[p[0]] | kD1[p[1]] | kD2[p[2]] | kD3[p[3]];
}

inline uint64_t load_be64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline void put_pair(char* out, uint32_t twelve_bits) {
  std::memcpy(out, kPairs[twelve_bits].data(), 2);
}

bool in_alphabet(unsigned char c) { return kValues[c] != 0xFF; }

std::string describe_char(unsigned char c) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", c);
  if (c >= 0x21 && c < 0x7F) return std::string(hex) + " ('" + static_cast<char>(c) + "')";
  return hex;
}

// Names the first fault of text that the fast path refused.
Error diagnose(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!in_alphabet(c) && c != '=')
      return fail("invalid character " + describe_char(c) + " at offset " + std::to_string(i));
  }
  if (s.size() % 4 != 0)
    return fail("invalid length " + std::to_string(s.size()) + ": not a multiple of 4");
  size_t pad = s.find('=');
  if (pad != std::string_view::npos) {
    bool only_padding_after = s.find_first_not_of('=', pad) == std::string_view::npos;
    // Padding must run to the end and be at most two characters, so "AB=C" and "A===" are refused
    // here.
    if (!only_padding_after || s.size() - pad > 2)
      return fail("invalid padding at offset " + std::to_string(pad));
  }
  size_t padding = pad == std::string_view::npos ? 0 : s.size() - pad;
  // Alphabet, length and padding are all valid at this point, so the message blames the bits that
  // the padding drops from the last character.
  if (padding > 0) {
    size_t last = s.size() - padding - 1;
    return fail("invalid last character " + describe_char(static_cast<unsigned char>(s[last])) +
                " at offset " + std::to_string(last) + ": its unused bits are not zero");
  }
  return fail("invalid input");
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string text;
  reserve_large(text, base64_encoded_size(bytes.size()));
  text.resize(base64_encoded_size(bytes.size()));
  base64_encode_to(bytes, text.data());
  return text;
}

char* base64_encode_to(std::string_view bytes, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  // Six bytes a round from an eight-byte load (the last two are not used).
  for (; i + 8 <= n; i += 6, out += 8) {
    uint64_t v = load_be64(in + i);
    put_pair(out, static_cast<uint32_t>(v >> 52) & 0xFFF);
    put_pair(out + 2, static_cast<uint32_t>(v >> 40) & 0xFFF);
    put_pair(out + 4, static_cast<uint32_t>(v >> 28) & 0xFFF);
    put_pair(out + 6, static_cast<uint32_t>(v >> 16) & 0xFFF);
  }
  for (; i + 3 <= n; i += 3, out += 4) {
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    put_pair(out, v >> 12);
    put_pair(out + 2, v & 0xFFF);
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{in[i]} << 16;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = out[3] = '=';
  } else if (n - i == 2) {
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = '=';
  }
  return n - i ? out + 4 : out;
}

Result<std::string> base64_decode(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (n == 0) return std::string();
  if (n % 4 != 0) return diagnose(text);
  // Only the last two characters are taken as padding; an '=' anywhere else hits kBad in the
  // tables. E.g. 8 characters ending in one '=' give 8/4*3-1 = 5 bytes.
  size_t padding = in[n - 1] == '=' ? (in[n - 2] == '=' ? 2 : 1) : 0;
  std::string bytes;
  reserve_large(bytes, n / 4 * 3 - padding);
  bytes.resize(n / 4 * 3 - padding);
  auto* out = reinterpret_cast<unsigned char*>(bytes.data());

  // Every quantum but the last one: four characters of the alphabet each.
  const size_t body = n - 4;
  // kBad is ORed into seen and tested once after the loop; bytes already written for bad input are
  // dropped along with the discarded string.
  uint32_t seen = 0;
  for (size_t i = 0; i < body; i += 4, out += 3) {
    uint32_t v = quantum(in + i);
    seen |= v;
    out[0] = static_cast<unsigned char>(v >> 16);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v);
  }
  if (seen & kBad) return diagnose(text);

  // The last quantum, with its padding and the zero bits it implies.
  const unsigned char* q = in + body;
  uint32_t v;
  if (padding == 0) {
    v = quantum(q);
  } else if (padding == 1) {
    // Three characters carry 18 bits but only 16 are output, so the third character's low 2 bits
    // must be zero; an invalid third character, valued 0xFF, also sets kBad here.
    v = kD0[q[0]] | kD1[q[1]] | kD2[q[2]] | ((kValues[q[2]] & 0x3) ? kBad : 0);
  } else {
    // Two characters carry 12 bits for one byte, so the second character's low 4 bits must be
    // zero.
    v = kD0[q[0]] | kD1[q[1]] | ((kValues[q[1]] & 0xF) ? kBad : 0);
  }
  if (v & kBad) return diagnose(text);
  out[0] = static_cast<unsigned char>(v >> 16);
  if (padding < 2) out[1] = static_cast<unsigned char>(v >> 8);
  if (padding < 1) out[2] = static_cast<unsigned char>(v);
  return bytes;
}

}  // namespace plovrin::image
