// read_file_base64 and save_temp_image on one large file against coreutils
// base64 and base64 -d on the same bytes, in the same run. Prints the times and
// the ratios (coreutils time / ours: above 1 means we are faster).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "image/files.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class BenchHost final : public plovrin::Host {
 public:
  BenchHost(fs::path cache, fs::path dropped)
      : cache_(std::move(cache)), dropped_(std::move(dropped)) {}
  void emit(std::string_view, const plovrin::Json&) override {}
  // The image commands open no output stream.
  std::unique_ptr<plovrin::OutputStream> open_output(std::string, std::function<void()>) override {
    return nullptr;
  }
  fs::path cache_dir() const override { return cache_; }
  bool was_dropped(const fs::path& path) const override { return path == dropped_; }

 private:
  fs::path cache_, dropped_;
};

// Best of `runs` wall-clock times in milliseconds.
double best_ms(int runs, const std::function<void()>& once) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    once();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

// Runs `base64 [args] input > output`, the whole process included.
void coreutils(const std::vector<std::string>& args, const fs::path& input,
               const fs::path& output) {
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0) _exit(126);
    dup2(out, 1);
    std::vector<char*> argv{const_cast<char*>("base64")};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(const_cast<char*>(input.c_str()));
    argv.push_back(nullptr);
    execvp("base64", argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "base64 failed\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  char pattern[] = "/tmp/plovrin-base64-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  fs::path dir = pattern;
  fs::path input = dir / "input.bin", text_file = dir / "input.b64", cache = dir / "cache";
  fs::create_directories(cache);

  std::string bytes(megabytes * 1000 * 1000, '\0');
  std::mt19937_64 random(1);
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t v = random();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  std::ofstream(input, std::ios::binary) << bytes;

  BenchHost host(cache, input);
  std::string text;
  double ours_encode = best_ms(runs, [&] {
    auto r = plovrin::image::read_file_base64(host, input.string());
    if (!r) std::exit((std::fprintf(stderr, "%s\n", r.error().c_str()), 1));
    text = std::move(*r);
  });
  std::ofstream(text_file, std::ios::binary) << text;
  double theirs_encode = best_ms(runs, [&] { coreutils({}, input, "/dev/null"); });

  double ours_decode = 0;
  {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
      std::string copy = text;
      auto start = Clock::now();
      auto r = plovrin::image::save_temp_image(host, std::move(copy), "bin");
      best =
          std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!r) return (std::fprintf(stderr, "%s\n", r.error().c_str()), 1);
      if (i == 0 && fs::file_size(*r) != bytes.size()) return 1;
      fs::remove(*r);
    }
    ours_decode = best;
  }
  fs::path decoded = dir / "decoded.bin";
  double theirs_decode = best_ms(runs, [&] { coreutils({"-d"}, text_file, decoded); });

  std::printf("%zu MB, best of %d runs\n", megabytes, runs);
  std::printf("read_file_base64  %8.1f ms   base64     %8.1f ms   ratio %.2fx (target 1.0x)\n",
              ours_encode, theirs_encode, theirs_encode / ours_encode);
  std::printf("save_temp_image   %8.1f ms   base64 -d  %8.1f ms   ratio %.2fx (target 1.0x)\n",
              ours_decode, theirs_decode, theirs_decode / ours_decode);
  fs::remove_all(dir);
  return 0;
}
