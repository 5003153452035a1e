#pragma once
// A lean driver of plovrin-bridge for the benchmark: calls go out as lines,
// and the answers and events come back as lines that are scanned rather than
// parsed, so that reading them costs little next to what is measured.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace bench {

double now();

// The text of the JSON string that starts right after `key` ("\"data\":\"")
// in `line`, unescaped; false when the key is absent.
bool string_field(std::string_view line, std::string_view key, std::string& out);
// Its length in bytes once unescaped, without building it; -1 when absent.
long long string_field_length(std::string_view line, std::string_view key);

class Bridge {
 public:
  Bridge(const std::string& path, const std::vector<std::string>& env);
  ~Bridge();
  long send(const std::string& cmd, const nlohmann::json& args);
  // The line of a call, numbered; written by send_line.
  std::string line(const std::string& cmd, const nlohmann::json& args);
  void send_line(const std::string& line);
  // Reads lines and hands each to `on_line` until it returns true; false when
  // `seconds` pass first or the bridge ends.
  bool pump(const std::function<bool(std::string_view)>& on_line, double seconds);
  // Waits for the answer line of call `id` and hands it to `on_answer` where it
  // was read; throws when none comes within `seconds`.
  void await_answer(long id, const std::function<void(std::string_view)>& on_answer,
                    double seconds = 60);
  // Sends a call and waits for its answer line.
  std::string call(const std::string& cmd, const nlohmann::json& args, double seconds = 60);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  long next_id_ = 1;
  std::string buffer_;
  std::vector<char> chunk_ = std::vector<char>(size_t{1} << 20);
  size_t start_ = 0;
  size_t scanned_ = 0;  // no newline before this offset
};

bool is_answer(std::string_view line, long id);
bool is_event(std::string_view line, std::string_view name);

}  // namespace bench
