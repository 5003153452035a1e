#include "framework/assets.h"

#include <brotli/decode.h>

#include <array>
#include <memory>
#include <utility>

namespace plovrin::framework {

namespace {

std::optional<std::string> decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::array<uint8_t, 64 * 1024> buffer;
  size_t avail_in = compressed.size();
  auto next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  for (;;) {
    size_t avail_out = buffer.size();
    uint8_t* next_out = buffer.data();
    auto status = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                                &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - avail_out);
    if (status == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (status != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
  }
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kinds[] = {
      {".html", "text/html"},   {".js", "text/javascript"},    {".css", "text/css"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"},        {".svg", "image/svg+xml"},
      {".png", "image/png"},    {".json", "application/json"}, {".ico", "image/x-icon"},
      {".txt", "text/plain"},
  };
  for (auto [suffix, type] : kinds)
    if (ends_with(key, suffix)) return std::string(type);
  return "application/octet-stream";
}

std::optional<Asset> find_asset(std::span<const AssetEntry> table, std::string_view path) {
  auto lookup = [&](const std::string& key) -> const AssetEntry* {
    for (const auto& entry : table)
      if (entry.key == key) return &entry;
    return nullptr;
  };
  std::string base(path);
  for (const std::string& key :
       {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    if (const AssetEntry* entry = lookup(key)) {
      auto bytes = decompress(entry->brotli);
      if (!bytes) return std::nullopt;
      return Asset{key, content_type_for(key), std::move(*bytes)};
    }
  }
  return std::nullopt;
}

}  // namespace plovrin::framework
