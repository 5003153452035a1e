#pragma once
// The web build, compiled into the executable: each file of dist/ under its
// path ("/index.html", "/assets/index-….js"), compressed as one Brotli stream.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plovrin::framework {

struct AssetEntry {
  std::string_view key;
  std::string_view brotli;
};

struct Asset {
  std::string key;
  std::string content_type;
  std::string bytes;
};

// Looks up `path` (with its leading "/"): the path, then path + ".html", then
// path + "/index.html", then "/index.html" so that every route loads the page.
std::optional<Asset> find_asset(std::span<const AssetEntry> table, std::string_view path);

std::string content_type_for(std::string_view key);

// The table generated from dist/ at build time.
std::span<const AssetEntry> embedded_assets();

}  // namespace plovrin::framework
