/*
 * Checks the embedded asset table, the configuration builder and the page scripts. find_asset maps
 * a request path to a table key and a content type, and must hand back the decompressed bytes. The
 * build's own table holds one page, one stylesheet and one script. build_config merges three JSON
 * texts into a permission set and a content security policy, and the channel script takes its
 * token in place of a single marker.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "framework/assets.h"
#include "framework/bridge_script.h"
#include "framework/config.h"

namespace plovrin::framework {
namespace {

// Compresses at quality 5 so the test table holds the same compressed form as the embedded one.
// The later bytes check expects plain text back, so lookup has to decompress.
std::string br(const std::string& in) {
  // The buffer is sized to the library's worst-case bound plus slack. `size` goes in as the
  // capacity and comes back as the written length, so the resize below trims the zero padding.
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// The cases cover each lookup route. An exact key is used as is, "/about" gains ".html", "/docs"
// gains "/index.html", and both "/" and an unknown route such as "/settings/hooks" land on
// "/index.html".
TEST(Assets, LookupOrderAndTypes) {
  const std::string page = br("<html>page</html>"), about = br("about"), docs = br("docs"),
                    css = br("body{}"), js = br("export{}");
  const AssetEntry table[] = {{"/index.html", page},
                              {"/about.html", about},
                              {"/docs/index.html", docs},
                              {"/assets/index-1.css", css},
                              {"/assets/index-2.js", js}};
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  };
  // Each case carries the requested path, the key it must resolve to and the expected type; the
  // path is streamed into every failure message so a failing row can be identified.
  for (auto c :
       {Case{"/index.html", "/index.html", "text/html"}, Case{"/about", "/about.html", "text/html"},
        Case{"/docs", "/docs/index.html", "text/html"},
        Case{"/settings/hooks", "/index.html", "text/html"}, Case{"/", "/index.html", "text/html"},
        Case{"/assets/index-1.css", "/assets/index-1.css", "text/css"},
        Case{"/assets/index-2.js", "/assets/index-2.js", "text/javascript"}}) {
    auto a = find_asset(table, c.path);
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->key, c.key) << c.path;
    EXPECT_EQ(a->content_type, c.type) << c.path;
  }
  // The stored bytes are compressed, yet "docs" comes back as plain text, so the entry found has
  // been decompressed.
  EXPECT_EQ(find_asset(table, "/docs")->bytes, "docs");
  // The type comes from the path's extension alone; no table entry is needed for it.
  EXPECT_EQ(content_type_for("/assets/x.woff2"), "font/woff2");
}

// Runs against the real embedded table: the page must resolve from a client-side route, and
// exactly one stylesheet and one script may sit under "/assets/".
TEST(Assets, EmbeddedBuildHasThePage) {
  auto page = find_asset(embedded_assets(), "/settings/hooks");
  ASSERT_TRUE(page);
  EXPECT_NE(page->bytes.find("<div id=\"root\">"), std::string::npos);
  EXPECT_NE(page->bytes.find("lang=\"ja\""), std::string::npos);
  int css = 0, js = 0;
  for (auto& e : embedded_assets()) {
    std::string_view k = e.key;
    if (k.starts_with("/assets/") && k.ends_with(".css")) ++css;
    if (k.starts_with("/assets/") && k.ends_with(".js")) ++js;
  }
  EXPECT_EQ(css, 1);
  EXPECT_EQ(js, 1);
}

TEST(Config, GrantAndPolicy) {
  auto config = build_config(
      embedded_blob("plovrin.json"), embedded_blob("permissions.json"),
      R"({"kind":"relay","relayUrl":"http://127.0.0.1:8787/x","notifyHookUrl":"http://127.0.0.1:8787/notifyHook"})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->product_name, "Orvella");
  EXPECT_EQ(config->window.width, 1200);
  // Each operation listed here must be in the granted set; the next loop checks operations that
  // must stay out of it.
  for (auto op : {"plugin:window|hide", "plugin:window|start_dragging", "plugin:dialog|message",
                  "plugin:fs|read_text_file", "plugin:notification|notify", "plugin:menu|popup",
                  "plugin:window|minimize", "plugin:window|close", "plugin:window|decorations",
                  "plugin:window|internal_toggle_maximize", "plugin:clipboard|read_image",
                  "plugin:clipboard|write_text"})
    EXPECT_TRUE(config->granted.count(op)) << op;
  for (auto op : {"plugin:window|destroy", "plugin:window|show", "plugin:fs|write_text_file",
                  "plugin:shell|execute"})
    EXPECT_FALSE(config->granted.count(op)) << op;
  EXPECT_NE(config->content_security_policy.find("connect-src 'self' http://127.0.0.1:8787;"),
            std::string::npos)
      << config->content_security_policy;
  // A truncated first input makes the whole build fail rather than fall back to defaults.
  EXPECT_FALSE(build_config("{", "{}", "{}"));
  // origin_of gives an empty string for a non-web scheme and cuts a web URL back to scheme and
  // host, dropping its path.
  EXPECT_EQ(origin_of("javascript:alert(1)"), "");
  EXPECT_EQ(origin_of("https://relay.example.com/notifyHook"), "https://relay.example.com");
}

// The scripts live in ui/src/platform/injected/: what the host and the web
// process extension name must be there, and the token goes in as a string.
TEST(PageScripts, EmbeddedWithTheNamesTheHostUses) {
  const std::string blob(embedded_blob("channel.js"));
  // The marker must occur exactly once: the first and last find positions agree only when there is
  // a single copy.
  ASSERT_NE(blob.find(kTokenMark), std::string::npos);
  EXPECT_EQ(blob.find(kTokenMark), blob.rfind(kTokenMark));
  for (auto name : {kTakeFunction, kPushMark, kEventsPath, kPullHeader})
    EXPECT_NE(blob.find(name), std::string::npos) << name;

  // The token holds a quote and a backslash, so the check proves they are escaped inside the JS
  // string literal and that the marker is gone.
  const std::string channel = channel_script("a\"b\\c");
  EXPECT_EQ(channel.find(kTokenMark), std::string::npos);
  EXPECT_NE(channel.find(R"(const token = "a\"b\\c";)"), std::string::npos);
  EXPECT_NE(bridge_script().find("__PLOVRIN__"), std::string_view::npos);
}

}  // namespace
}  // namespace plovrin::framework
