// Hostile lines through the envelope check and the argument decoder: every
// line is refused or answered exactly once, and nothing throws or crashes.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>

#include "framework/envelope.h"
#include "lib/dispatcher.h"
#include "null_host.h"
#include "ssh/auth.h"

namespace plovrin {
namespace {

// One command per argument kind of the real table.
Result<void> kinds(std::string, uint16_t, uint32_t, std::optional<int32_t>,
                   std::optional<std::vector<std::string>>) {
  // One parameter per argument kind of the real table: string, u16, u32, optional i32 and an
  // optional string list.
  return {};
}
// Its AuthMethod argument puts the structured auth decoding under the fuzzer; it runs on the main
// thread.
Result<void> auth(Host&, ssh::AuthMethod) { return {}; }

const std::vector<Command>& table() {
  // The target keys kinds calls by the value of "s", so valid fuzzed calls also pass through the
  // per-target queues.
  static const std::vector<Command> t = {
      command("kinds", Runs::task, kinds,
              std::array<std::string_view, 5>{"s", "u16", "u32", "i32", "list"},
              Target{"kinds", "s"}),
      command("auth", Runs::main_thread, auth, std::array<std::string_view, 1>{"auth"}),
  };
  return t;
}

// Builds `depth` openers, the inner text, then `depth` closers; nested('[', ']', 2) is "[[]]".
std::string nested(char open, char close, size_t depth, std::string_view inner = "") {
  return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

// Seeds cover wrong envelope types, out-of-range numbers, malformed auth shapes, invalid
// encodings, a duplicate key, truncated and trailing text, and deep nesting.
std::vector<std::string> corpus() {
  std::vector<std::string> lines = {
      "",
      "null",
      "[]",
      "{}",
      "\"cmd\"",
      "{\"cmd\":null}",
      "{\"cmd\":42}",
      "{\"cmd\":[\"kinds\"]}",
      "{\"cmd\":{\"a\":1}}",
      "{\"cmd\":\"kinds\",\"bytes\":\"yes\"}",
      "{\"cmd\":\"kinds\",\"bytes\":1}",
      "{\"cmd\":\"kinds\",\"bytes\":true}",
      "{\"cmd\":\"kinds\",\"args\":null}",
      "{\"cmd\":\"kinds\",\"args\":[1,2]}",
      "{\"cmd\":\"kinds\",\"args\":\"s\"}",
      R"({"cmd":"kinds","args":{"s":"a","u16":65536,"u32":1,"i32":null}})",
      R"({"cmd":"kinds","args":{"s":"a","u16":1.5e300,"u32":-0.0}})",
      R"({"cmd":"kinds","args":{"s":"a","u16":1,"u32":18446744073709551616}})",
      R"({"cmd":"kinds","args":{"s":"a","u16":1,"u32":1,"i32":-2147483649}})",
      R"({"cmd":"kinds","args":{"s":"a","u16":1,"u32":1,"list":[1,null,{}]}})",
      R"({"cmd":"kinds","args":{"s":{"s":"a"},"u16":1,"u32":1}})",
      R"({"cmd":"auth","args":{"auth":{}}})",
      R"({"cmd":"auth","args":{"auth":{"Password":1}}})",
      R"({"cmd":"auth","args":{"auth":{"PublicKey":{"key":[]}}}})",
      R"({"cmd":"auth","args":{"auth":{"Password":"x","PublicKey":{}}}})",
      R"({"cmd":"auth","args":{"auth":"Password"}})",
      R"({"cmd":"auth","args":{"auth":[null]}})",
      "{\"cmd\":\"kinds\xff\"}",
      "{\"cmd\":\"\\ud800\"}",
      "{\"cmd\":\"a\\u0000b\"}",
      "{\"cmd\":\"kinds\",\"cmd\":\"auth\"}",
      "{\"cmd\":\"kinds\"",
      "{\"cmd\":\"kinds\"}}",
      "\xef\xbb\xbf{\"cmd\":\"kinds\"}",
      "1e99999",
      "[[[[[[[[[[[[[[[[[[[[",
  };
  // Deep nesting in every place: as the whole line, as args, inside an argument.
  for (size_t depth : {size_t{255}, size_t{257}, size_t{50'000}, size_t{100'000}}) {
    lines.push_back(nested('[', ']', depth));
    lines.push_back("{\"cmd\":\"kinds\",\"args\":" + nested('[', ']', depth) + "}");
    std::string objects;
    for (size_t i = 0; i < depth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(depth, '}');
    lines.push_back("{\"id\":7,\"cmd\":\"auth\",\"args\":{\"auth\":" + objects + "}}");
    lines.push_back("{\"cmd\":\"kinds\",\"args\":{\"list\":" + nested('[', ']', depth) + "}}");
  }
  return lines;
}

// Flips, inserts and deletes bytes of a seed line.
std::string mutate(std::string line, std::mt19937& rng) {
  // JSON structure characters, digits, letters from true, false and null, and bytes that are
  // invalid or control bytes in UTF-8.
  static const std::string alphabet = "{}[]\":,\\0123456789.-eEtrufalsn \xff\x80\x01";
  std::uniform_int_distribution<int> edits(1, 4);
  // One to four edits. The position may equal the length, so an insert can append, while a delete
  // or replace at that position is skipped.
  for (int n = edits(rng); n > 0; --n) {
    std::uniform_int_distribution<size_t> at(0, line.size());
    size_t i = at(rng);
    char c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    switch (rng() % 3) {
      case 0:
        line.insert(line.begin() + i, c);
        break;
      case 1:
        if (i < line.size()) line.erase(i, 1);
        break;
      default:
        if (i < line.size()) line[i] = c;
    }
  }
  return line;
}

// Each line is either refused by parse_message, whose text must start with "malformed call: ",
// refused by to_call, or dispatched. Each dispatched line must be answered exactly once.
TEST(EnvelopeFuzz, EveryLineIsRefusedOrAnsweredOnce) {
  NullHost host;
  Dispatcher dispatcher(table(),
                        Context{host, ssh::create_ssh_state(), local::create_local_state()}, 4);
  std::atomic<int> answers{0}, doubles{0};
  int dispatched = 0, refused = 0;
  auto feed = [&](const std::string& line) {
    auto message = parse_message(line);
    if (!message) {
      EXPECT_EQ(message.error().rfind("malformed call: ", 0), 0u) << message.error();
      ++refused;
      return;
    }
    auto call = to_call(*message);
    if (!call) {
      ++refused;
      return;
    }
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Reply reply = [&, answered](Result<Json>) {
      // exchange returns the old flag, so a second reply for the same call is counted as a double.
      if (answered->exchange(true)) ++doubles;
      ++answers;
    };
    ++dispatched;
    // An unknown name gets no reply from dispatch, so one is given here; that keeps answers equal
    // to dispatched.
    if (!dispatcher.dispatch(std::move(*call), reply)) reply(fail("not found"));
  };

  auto seeds = corpus();
  for (const auto& line : seeds) EXPECT_NO_THROW(feed(line)) << line.substr(0, 80);
  // The fixed seed makes every run mutate the same lines.
  std::mt19937 rng(12);
  for (int i = 0; i < 20'000; ++i) {
    const auto& seed = seeds[rng() % seeds.size()];
    // Seeds over 4096 bytes, the deep cases, are skipped, so mutations act only on the short
    // seeds.
    if (seed.size() > 4096) continue;
    std::string line = mutate(seed, rng);
    EXPECT_NO_THROW(feed(line)) << line;
  }
  // Replies arrive from workers, so the counts are read only after join.
  dispatcher.join();
  EXPECT_EQ(answers.load(), dispatched);
  EXPECT_EQ(doubles.load(), 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(dispatched, 0);
}

TEST(Envelope, EachFaultHasItsOwnText) {
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"not json", "malformed call: not JSON"},
      {"[1]", "malformed call: not a JSON object"},
      {"{\"cmd\":7}", "malformed call: cmd must be a string"},
      {"{\"args\":{}}", "malformed call: cmd must be a string"},
      {"{\"cmd\":\"x\",\"bytes\":\"no\"}", "malformed call: bytes must be a boolean"},
      {"{\"cmd\":\"x\",\"args\":" + nested('[', ']', 100'000) + "}",
       "malformed call: nested deeper than 256 levels"},
      {"{\"cmd\":\"x\",\"args\":" + nested('[', ']', 256) + "}",
       "malformed call: nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    auto message = parse_message(c.line);
    // Takes the error from whichever stage refused the line.
    std::string error = message ? to_call(*message).error() : message.error();
    EXPECT_EQ(error, c.error) << c.line.substr(0, 40);
  }
  // At the limit the call goes through, its arguments whole.
  auto deep = parse_message("{\"id\":3,\"cmd\":\"x\",\"args\":" + nested('[', ']', 255) + "}");
  ASSERT_TRUE(deep);
  auto call = to_call(*deep);
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->args.is_array());
  EXPECT_EQ((*deep)["id"], 3);
  // Brackets inside strings, after an escaped quote too, are text.
  const std::string text = "\\\"" + std::string(300, '[') + std::string(300, '{');
  auto quoted = parse_message("{\"cmd\":\"x\",\"args\":{\"s\":\"" + text + "\"}}");
  ASSERT_TRUE(quoted) << quoted.error();
  EXPECT_EQ((*quoted)["args"]["s"], "\"" + std::string(300, '[') + std::string(300, '{'));
}

}  // namespace
}  // namespace plovrin
