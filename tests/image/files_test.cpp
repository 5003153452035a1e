// save_temp_image and read_file_base64 through the real bridge, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>

#include "bridge_client.h"
#include "reference_base64.h"

namespace plovrin::testing {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "plovrin-image-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

uint64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ImageFiles : public ::testing::Test {
 protected:
  TempDir root;
  // Not there yet: the first save creates it with its parents.
  fs::path cache = root.path() / "home" / "cache";
  BridgeClient bridge{{"XDG_CACHE_HOME=" + cache.string()}};

  Answer save(const std::string& data, const std::string& extension) {
    return bridge.call("save_temp_image", {{"data", data}, {"extension", extension}});
  }
};

TEST_F(ImageFiles, SavesThePrivateFileDirectlyInTheCacheDirectory) {
  auto a = save("aGVsbG8=", "png");
  ASSERT_TRUE(a.ok) << a.error;
  fs::path path = a.value.get<std::string>();
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path.parent_path(), cache);
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(plvr-\d{13,}\.png)")))
      << path;
  EXPECT_EQ(read_bytes(path), "hello");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ImageFiles, EmptyDataAndTheExtensionAsGiven) {
  const struct {
    const char* data;
    const char* extension;
    const char* suffix;
    const char* contents;
  } cases[] = {
      {"", "png", ".png", ""},
      {"R0lG", "PNG", ".PNG", "GIF"},
      {"R0lG", "", ".", "GIF"},
      {"R0lG", "jpeg2000webp0123", ".jpeg2000webp0123", "GIF"},
  };
  for (const auto& c : cases) {
    auto a = save(c.data, c.extension);
    ASSERT_TRUE(a.ok) << c.extension << ": " << a.error;
    std::string path = a.value.get<std::string>();
    EXPECT_TRUE(path.ends_with(c.suffix)) << path;
    EXPECT_EQ(read_bytes(path), c.contents);
  }
}

TEST_F(ImageFiles, RefusedDataOrExtensionCreatesNothing) {
  const struct {
    const char* data;
    const char* extension;
    const char* prefix;
  } cases[] = {
      {"aGVsbG8=\n", "png", "Base64 decode error: invalid character 0x0A at offset 8"},
      {"aGVsbG8", "png", "Base64 decode error: invalid length 7"},
      {"aGVs bG8=", "png", "Base64 decode error: "},
      {"aGVsbG8=", "../x", "Invalid extension: "},
      {"aGVsbG8=", "a/b", "Invalid extension: "},
      {"aGVsbG8=", "tar.gz", "Invalid extension: "},
      {"aGVsbG8=", " png", "Invalid extension: "},
      {"aGVsbG8=", "p\xC3\xA9", "Invalid extension: "},
      {"aGVsbG8=", "jpeg2000webp01234", "Invalid extension: "},
  };
  for (const auto& c : cases) {
    auto a = save(c.data, c.extension);
    ASSERT_FALSE(a.ok) << c.data << " / " << c.extension;
    EXPECT_TRUE(a.error.starts_with(c.prefix)) << a.error;
  }
  EXPECT_FALSE(fs::exists(cache.parent_path())) << "not even the directory";
}

// Saves sent together land in the same milliseconds; each gets its own file.
TEST_F(ImageFiles, ParallelSavesNeverShareAName) {
  constexpr int kSaves = 40;
  std::vector<int64_t> ids;
  for (int i = 0; i < kSaves; ++i)
    ids.push_back(bridge.send(
        "save_temp_image",
        {{"data", reference_base64("image " + std::to_string(i))}, {"extension", "png"}}));
  std::set<std::string> paths;
  for (int i = 0; i < kSaves; ++i) {
    auto a = bridge.wait(ids[i]);
    ASSERT_TRUE(a.ok) << a.error;
    std::string path = a.value.get<std::string>();
    EXPECT_TRUE(paths.insert(path).second) << "returned twice: " << path;
    EXPECT_EQ(read_bytes(path), "image " + std::to_string(i));
  }
  EXPECT_EQ(entries(cache).size(), size_t{kSaves});
}

// Links planted at the coming names are skipped, never written through.
TEST_F(ImageFiles, PlantedLinksAreNotFollowed) {
  fs::create_directories(cache);
  fs::path victim = root.path() / "victim";
  write_bytes(victim, "original");
  uint64_t from = now_ms();
  for (uint64_t ms = from; ms < from + 3000; ++ms)
    fs::create_symlink(victim, cache / ("plvr-" + std::to_string(ms) + ".png"));
  auto a = save("aGVsbG8=", "png");
  ASSERT_TRUE(a.ok) << a.error;
  fs::path path = a.value.get<std::string>();
  // Every name from `from` on is taken up to the last link, so the save went past it.
  uint64_t stamp = std::stoull(path.stem().string().substr(5));
  EXPECT_GE(stamp, from + 3000);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
  EXPECT_EQ(read_bytes(path), "hello");
  EXPECT_EQ(read_bytes(victim), "original");
}

TEST(ImageCacheDir, FallsBackToTheTemporaryDirectory) {
  TempDir tmp;
  BridgeClient bridge({"XDG_CACHE_HOME=relative/cache", "TMPDIR=" + tmp.path().string()});
  auto a = bridge.call("save_temp_image", {{"data", "aGk="}, {"extension", "png"}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(fs::path(a.value.get<std::string>()).parent_path(), tmp.path());
}

TEST(ImageCacheDir, ACacheDirectoryThatCannotBeMadeIsReported) {
  TempDir tmp;
  write_bytes(tmp.path() / "file", "");
  BridgeClient bridge({"XDG_CACHE_HOME=" + (tmp.path() / "file" / "cache").string()});
  auto a = bridge.call("save_temp_image", {{"data", "aGk="}, {"extension", "png"}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error, "Dir create error: Not a directory");
}

// What the page does for a drop: read the dropped file, save what it read.
TEST_F(ImageFiles, DroppedFilesRoundTripByteForByte) {
  std::mt19937 random(11);
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  std::string big(300000, '\0');
  for (auto& c : big) c = static_cast<char>(random());
  for (const std::string& bytes : {std::string(), std::string("a"), std::string("ab"), all, big}) {
    fs::path file = root.path() / ("dropped-" + std::to_string(bytes.size()) + ".png");
    write_bytes(file, bytes);
    bridge.drop(file.string());
    auto read = bridge.call("read_file_base64", {{"path", file.string()}});
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.value.get<std::string>(), reference_base64(bytes));
    auto saved = save(read.value.get<std::string>(), "png");
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(read_bytes(saved.value.get<std::string>()), bytes) << bytes.size() << " bytes";
  }
}

TEST_F(ImageFiles, ReadsOnlyDroppedRegularFilesUpTo64MiB) {
  fs::path dropped = root.path() / "shot.png";
  write_bytes(dropped, "image");
  fs::path other = root.path() / "other.png";
  write_bytes(other, "secret");
  fs::path link = root.path() / "link.png";
  fs::create_symlink(other, link);
  fs::path missing = root.path() / "missing.png";
  fs::path dir = root.path() / "folder.png";
  fs::create_directory(dir);
  fs::path fifo = root.path() / "fifo.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::path huge = root.path() / "huge.png";
  { std::ofstream(huge, std::ios::binary); }
  fs::resize_file(huge, (uint64_t{64} << 20) + 1);  // sparse
  for (const auto& p : {dropped, missing, dir, fifo, huge}) bridge.drop(p.string());

  const struct {
    fs::path path;
    const char* error;
  } cases[] = {
      {other, "File read error: the file was not dropped onto the window"},
      {link, "File read error: the file was not dropped onto the window"},
      {root.path() / "." / "shot.png", "File read error: the file was not dropped onto the window"},
      {fs::relative(dropped), "File read error: the file was not dropped onto the window"},
      {missing, "File read error: No such file or directory"},
      {dir, "File read error: Is a directory"},
      {fifo, "File read error: not a regular file"},
      {huge, "File read error: the file is larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    auto a = bridge.call("read_file_base64", {{"path", c.path.string()}});
    ASSERT_FALSE(a.ok) << c.path;
    EXPECT_EQ(a.error, c.error) << c.path;
  }
  auto a = bridge.call("read_file_base64", {{"path", dropped.string()}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, "aW1hZ2U=");
}

}  // namespace
}  // namespace plovrin::testing
