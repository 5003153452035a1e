// The dispatcher and argument decoding, on a table of commands shaped like the
// application's own (the same argument kinds, injected inputs and threads).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "lib/dispatcher.h"
#include "null_host.h"

namespace plovrin {
namespace {

// Counts every handler entry, so a test can prove that a refused call never reached its handler;
// tests reset it before each case.
std::atomic<int> runs{0};
// Set by capture so a test can tell which thread ran a main_thread command.
std::thread::id last_thread;

// Host& and the state reference come from the dispatcher's Context, not from the call's arguments.
// The id is drawn under the state's lock, so the result reads like "ssh-1@h:22/u".
Result<Json> connect(Host&, const ssh::SshState& ssh, std::string host, uint16_t port,
                     std::string username) {
  ++runs;
  std::lock_guard hold(ssh->lock);
  return Json(draw_id(ssh->manager, "ssh-") + "@" + host + ":" + std::to_string(port) + "/" +
              username);
}
// cols and rows are u32 here but u16 in resize_local. With the same argument names, 70000 passes
// this command and is refused by that one.
Result<void> open_shell(const ssh::SshState&, std::string, uint32_t, uint32_t) {
  ++runs;
  return {};
}
Result<void> resize_local(const local::LocalState&, std::string, uint16_t, uint16_t) {
  ++runs;
  return {};
}
// A missing startLine arrives as an empty optional and prints "none"; a present one prints its
// number, e.g. "a:-5".
Result<std::string> capture(std::string name, std::optional<int32_t> start) {
  ++runs;
  last_thread = std::this_thread::get_id();
  return name + ":" + (start ? std::to_string(*start) : "none");
}
// A missing or null "command" arrives as an empty optional and gives "login shell"; the decoding
// table accepts both.
Result<std::string> spawn(const local::LocalState&, std::optional<std::vector<std::string>> argv) {
  ++runs;
  if (!argv || argv->empty()) return std::string("login shell");
  return (*argv)[0];
}
// The empty optional must turn into JSON null. The key "fail" returns an error whose text must
// reach the caller unchanged.
Result<std::optional<std::string>> get(std::string key) {
  ++runs;
  if (key == "fail") return fail("Keyring error: nope");
  return std::optional<std::string>{};
}

// Records writes in arrival order to check per-target ordering.
std::mutex order_lock;
// Shared by write and hand_over under order_lock, so the ordering tests see a single arrival
// sequence across both kinds of call.
std::vector<std::string> order;
Result<void> write(const ssh::SshState&, std::string shell, std::string data) {
  // The 20 ms sleep on "0" gives later calls for the same target time to overtake, if the
  // dispatcher did not keep them in order.
  if (data == "0") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard hold(order_lock);
  order.push_back(shell + data);
  return {};
}

// Completes later from a thread of its own, as an SSH job does on its protocol
// thread; the worker that dispatched it is free at once.
void exec(Done<std::string> done, std::string session, std::string command) {
  ++runs;
  // Returns without calling done, so the completion is destroyed unused; the dispatcher must still
  // answer the call.
  if (command == "drop") return;  // a path that forgets its call
  // The detached thread calls done later, so the worker that dispatched this returns at once;
  // "slow" waits two seconds.
  std::thread([done, session, command] {
    std::this_thread::sleep_for(std::chrono::milliseconds(command == "slow" ? 2000 : 0));
    done(session + ":" + command);
  }).detach();
}
// Hands over at once, as the SSH shell commands do, recording its order beside
// the writes. "hold" keeps the dispatching thread until `release` is set.
std::promise<void> release;
std::atomic<bool> holding{false};
std::thread::id handed_on;
void hand_over(Done<void> done, std::string shell, std::string data) {
  handed_on = std::this_thread::get_id();
  // "hold" parks the dispatching thread on release's future. holding lets the test spin until it
  // gets here before it sends the calls that must queue behind it.
  if (data == "hold") {
    holding = true;
    release.get_future().wait();
  }
  {
    std::lock_guard hold(order_lock);
    order.push_back(shell + data);
  }
  // Answered only after the order is recorded, so a caller that has its answer knows the entry is
  // already in `order`.
  done({});
}
// "answered" returns an ordinary error. Any other text throws, and the dispatcher must turn that
// into "Internal error: " followed by the text.
Result<void> throws(std::string what) {
  if (what == "answered") return fail("never seen");
  throw std::runtime_error(what);
}

// Calls that share this family and the same shellId value form one FIFO; the name of the command
// plays no part.
constexpr Target kShell{"shell", "shellId"};

// Built once and shared by every test. Each row gives the name, where the handler runs, the
// handler, the argument names for the parameters filled from the call in their order, and an
// optional target. The injected Host and state parameters have no names.
const std::vector<Command>& table() {
  static const std::vector<Command> t = {
      command("ssh_connect", Runs::task, connect,
              std::array<std::string_view, 3>{"host", "port", "username"}),
      command("ssh_open_shell", Runs::task, open_shell,
              std::array<std::string_view, 3>{"sessionId", "cols", "rows"}),
      command("ssh_shell_write", Runs::task, write,
              std::array<std::string_view, 2>{"shellId", "data"}, kShell),
      command("local_resize", Runs::task, resize_local,
              std::array<std::string_view, 3>{"sessionId", "cols", "rows"}),
      command("local_spawn", Runs::task, spawn, std::array<std::string_view, 1>{"command"}),
      command("tmux_local_capture_pane", Runs::main_thread, capture,
              std::array<std::string_view, 2>{"sessionName", "startLine"}),
      command("keychain_get", Runs::task, get, std::array<std::string_view, 1>{"key"}),
      command("ssh_exec", Runs::task, exec,
              std::array<std::string_view, 2>{"sessionId", "command"}),
      command("keychain_delete", Runs::task, throws, std::array<std::string_view, 1>{"key"}),
      command("ssh_shell_resize", Runs::task, hand_over,
              std::array<std::string_view, 2>{"shellId", "data"}, kShell),
      // Named unlike their families: the row decides.
      command("pane_resize", Runs::task, hand_over,
              std::array<std::string_view, 2>{"shellId", "data"}, kShell),
      command("ssh_window_resize", Runs::task, hand_over,
              std::array<std::string_view, 2>{"shellId", "data"}, Target{"window", "shellId"}),
  };
  return t;
}

// Each test gets a fresh dispatcher with four workers. The globals above live on across tests,
// which is why the ordering tests clear `order` and reset `release` and `holding`.
struct Fixture : ::testing::Test {
  NullHost host;
  Dispatcher dispatcher{table(),
                        Context{host, ssh::create_ssh_state(), local::create_local_state()}, 4};

  // Dispatches and waits; nullopt when the name was not handled.
  std::optional<Result<Json>> call(std::string name, Json args, bool bytes = false) {
    // The promise sits behind a shared_ptr because the reply may run on a worker after dispatch
    // has returned and this frame is still waiting.
    auto done = std::make_shared<std::promise<Result<Json>>>();
    auto future = done->get_future();
    // dispatch returns false for an unhandled name and never replies, so this returns nullopt
    // instead of waiting on a future that would never be set.
    if (!dispatcher.dispatch(Call{std::move(name), std::move(args), bytes},
                             [done](Result<Json> r) { done->set_value(std::move(r)); }))
      return std::nullopt;
    return future.get();
  }
};

// Lookup is exact: case, a trailing space, a hyphen for an underscore, the empty name and a
// plugin-style name all miss.
TEST_F(Fixture, NamesMatchExactly) {
  for (std::string name :
       {"SSH_CONNECT", "ssh_connect ", "ssh-connect", "", "plugin:window|hide"}) {
    EXPECT_FALSE(call(name, Json::object())) << name;
  }
  // The name goes into the message verbatim, so its trailing space leaves two spaces before "not".
  EXPECT_EQ(command_not_found("ssh_exec "), "Command ssh_exec  not found");
}

// Every refused case must also leave runs at 0, so decoding finishes before the handler is
// entered.
TEST_F(Fixture, ArgumentDecodingTable) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;  // nullptr: succeeds
  };
  // Boundaries: 65536 is one past u16, 4294967296 one past u32, and -2147483649 one below i32. A
  // list with a non-string element is refused, and an object-free args is read as every key
  // missing.
  const Case cases[] = {
      {"keychain_get", "{}",
       "invalid args `key` for command `keychain_get`: command keychain_get missing required key "
       "key"},
      {"keychain_get", R"({"key":null})",
       "invalid args `key` for command `keychain_get`: invalid type: null, expected a string"},
      {"keychain_get", R"({"key":5})",
       "invalid args `key` for command `keychain_get`: invalid type: integer `5`, expected a "
       "string"},
      {"ssh_connect", R"({"host":"h","port":"22","username":"u"})",
       "invalid args `port` for command `ssh_connect`: invalid type: string \"22\", expected u16"},
      {"ssh_connect", R"({"port":"22","username":"u"})",
       "invalid args `host` for command `ssh_connect`: command ssh_connect missing required key "
       "host"},
      {"ssh_connect", R"({"host":"h","port":65536,"username":"u"})",
       "invalid args `port` for command `ssh_connect`: invalid value: integer `65536`, expected "
       "u16"},
      {"ssh_open_shell", R"({"sessionId":"s","cols":80.5,"rows":24})",
       "invalid args `cols` for command `ssh_open_shell`: invalid type: floating point `80.5`, "
       "expected u32"},
      {"ssh_open_shell", R"({"sessionId":"s","cols":-1,"rows":24})",
       "invalid args `cols` for command `ssh_open_shell`: invalid value: integer `-1`, expected "
       "u32"},
      {"ssh_open_shell", R"({"sessionId":"s","cols":70000,"rows":24})", nullptr},
      {"ssh_open_shell", R"({"sessionId":"s","cols":4294967296,"rows":24})",
       "invalid args `cols` for command `ssh_open_shell`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"local_resize", R"({"sessionId":"s","cols":70000,"rows":24})",
       "invalid args `cols` for command `local_resize`: invalid value: integer `70000`, expected "
       "u16"},
      {"local_resize", R"({"sessionId":"s","cols":80,"rows":true})",
       "invalid args `rows` for command `local_resize`: invalid type: boolean `true`, expected "
       "u16"},
      {"local_spawn", R"({"command":"bash"})",
       "invalid args `command` for command `local_spawn`: invalid type: string \"bash\", expected "
       "a sequence"},
      {"local_spawn", R"({"command":["bash",1]})",
       "invalid args `command` for command `local_spawn`: invalid type: integer `1`, expected a "
       "string"},
      {"local_spawn", R"({})", nullptr},
      {"local_spawn", R"({"command":null})", nullptr},
      {"tmux_local_capture_pane", R"({"sessionName":"a"})", nullptr},
      {"tmux_local_capture_pane", R"({"sessionName":"a","startLine":-2147483649})",
       "invalid args `startLine` for command `tmux_local_capture_pane`: invalid value: integer "
       "`-2147483649`, expected i32"},
      {"keychain_get", R"({"key":"k","extra":[1,2],"state":1,"app":2})", nullptr},
      {"keychain_get", R"([1,2])",
       "invalid args `key` for command `keychain_get`: command keychain_get missing required key "
       "key"},
      {"keychain_get", R"("text")",
       "invalid args `key` for command `keychain_get`: command keychain_get missing required key "
       "key"},
  };
  // runs is reset per case, so each case is checked on its own count.
  for (const auto& c : cases) {
    runs = 0;
    auto r = call(c.cmd, Json::parse(c.args));
    ASSERT_TRUE(r) << c.cmd;
    if (c.error) {
      ASSERT_FALSE(*r) << c.cmd << " " << c.args;
      EXPECT_EQ(r->error(), c.error) << c.args;
      EXPECT_EQ(runs, 0) << "a refused call must not run: " << c.args;
    } else {
      EXPECT_TRUE(*r) << c.cmd << " " << c.args << ": " << r->error();
      EXPECT_EQ(runs, 1) << c.args;
    }
  }
}

TEST_F(Fixture, RefusedArgumentsDrawNoId) {
  // The refused port -1 never reaches connect, so no id is drawn and the next connect still gets
  // "ssh-1".
  call("ssh_connect", Json::parse(R"({"host":"h","port":-1,"username":"u"})"));
  auto ok = call("ssh_connect", Json::parse(R"({"host":"h","port":22,"username":"u"})"));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, "ssh-1@h:22/u");
}

// With a bytes payload there is no JSON object to read from, so the first named key is refused
// with its own message.
TEST_F(Fixture, BytesPayloadIsRefusedPerKey) {
  auto r = call("keychain_get", Json::object(), true);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error(),
            "invalid args `key` for command `keychain_get`: command keychain_get expected a value "
            "for key key but the IPC call used a bytes payload");
}

TEST_F(Fixture, ResultsConvertToJson) {
  // capture is registered as main_thread, so it runs on the thread that dispatched, here the
  // test's thread.
  auto r = call("tmux_local_capture_pane", Json::parse(R"({"sessionName":"a","startLine":-5})"));
  EXPECT_EQ(**r, "a:-5");
  EXPECT_EQ(last_thread, std::this_thread::get_id()) << "tmux commands run on the calling thread";
  auto nothing = call("keychain_get", Json::parse(R"({"key":"k"})"));
  EXPECT_TRUE((**nothing).is_null());
  auto err = call("keychain_get", Json::parse(R"({"key":"fail"})"));
  EXPECT_EQ(err->error(), "Keyring error: nope");
}

// Twenty writes each to shells "a" and "b", interleaved on a pool of four. Each shell's records
// must come out 0..19 in order; nothing is checked across shells.
TEST_F(Fixture, WritesToOneTargetKeepArrivalOrder) {
  std::vector<std::future<void>> done;
  for (int i = 0; i < 20; ++i) {
    for (const char* shell : {"a", "b"}) {
      auto p = std::make_shared<std::promise<void>>();
      done.push_back(p->get_future());
      dispatcher.dispatch(
          Call{"ssh_shell_write", Json{{"shellId", shell}, {"data", std::to_string(i)}}},
          [p](Result<Json>) { p->set_value(); });
    }
  }
  for (auto& f : done) f.get();
  std::vector<std::string> a, b;
  // Splits records by their first letter, the shell id, and keeps the rest, the data.
  for (auto& s : order) (s[0] == 'a' ? a : b).push_back(s.substr(1));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(a[i], std::to_string(i));
    EXPECT_EQ(b[i], std::to_string(i));
  }
}

// Expected sequence: an idle resize runs at once on the caller, giving a1. A resize behind a
// sleeping write waits its turn, giving a0 then a2. Calls for "b" wait behind a hand-over parked
// on another thread.
TEST_F(Fixture, HandOversKeepTheirTargetsOrder) {
  order.clear();
  auto send = [&](const char* name, const char* shell, const char* data) {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    dispatcher.dispatch(Call{name, Json{{"shellId", shell}, {"data", data}}},
                        [p](Result<Json>) { p->set_value(); });
    return f;
  };
  // Nothing queued for the target: runs and answers on the calling thread.
  auto idle = send("ssh_shell_resize", "a", "1");
  // A ready future right after dispatch shows the resize ran synchronously, with no queue hop.
  EXPECT_EQ(idle.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(handed_on, std::this_thread::get_id());
  // Behind a slow write of the same target: after it, on the pool.
  auto slow = send("ssh_shell_write", "a", "0");
  auto behind = send("ssh_shell_resize", "a", "2");
  slow.get();
  behind.get();
  // Calls that come while one runs on another dispatching thread wait for it.
  release = std::promise<void>();
  std::thread first([&] { send("ssh_shell_resize", "b", "hold").get(); });
  while (!holding) std::this_thread::yield();
  auto second = send("ssh_shell_write", "b", "3");
  auto third = send("ssh_shell_resize", "b", "4");
  // After 50 ms the write must still be pending, held behind the parked call on the same target.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  first.join();
  second.get();
  third.get();
  // Joining lets the pool finish, after which no target queue may remain.
  dispatcher.join();
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a0", "a2", "bhold", "b3", "b4"}));
  EXPECT_EQ(dispatcher.targets_in_use(), 0u);
}

// On shell "c", pane_resize shares the "shell" family with the held call and waits.
// ssh_window_resize is in the "window" family, so it runs at once, giving c2, chold, c1.
TEST_F(Fixture, TheRowsFamilyDecidesWhichCallsShareAFifo) {
  order.clear();
  auto send = [&](const char* name, const char* data) {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    dispatcher.dispatch(Call{name, Json{{"shellId", "c"}, {"data", data}}},
                        [p](Result<Json>) { p->set_value(); });
    return f;
  };
  release = std::promise<void>();
  // Reset because an earlier test leaves it true, which would end the spin below too early.
  holding = false;
  std::thread first([&] { send("ssh_shell_resize", "hold").get(); });
  while (!holding) std::this_thread::yield();
  // Same family under another name: waits for the call held on its target.
  auto same = send("pane_resize", "1");
  // Same id and name prefix, another family: runs at once.
  auto other = send("ssh_window_resize", "2");
  EXPECT_EQ(other.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(same.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  first.join();
  same.get();
  dispatcher.join();
  EXPECT_EQ(order, (std::vector<std::string>{"c2", "chold", "c1"}));
}

// Two hundred distinct targets each create a queue; after join none may be left, so queues are
// freed once they empty.
TEST_F(Fixture, TargetQueuesAreFreedOnceTheirCallsHaveRun) {
  for (int i = 0; i < 200; ++i)
    call("ssh_shell_write", Json{{"shellId", "shell-" + std::to_string(i)}, {"data", "x"}});
  dispatcher.join();
  EXPECT_EQ(dispatcher.targets_in_use(), 0u);
}

// exec hands its completion to its own thread, so eight two-second calls hold none of the four
// workers and a quick call answers at once.
TEST_F(Fixture, WaitingCommandsHoldNoWorker) {
  // Eight slow calls on a pool of four: a quick one still answers at once.
  std::vector<std::future<Result<Json>>> slow;
  for (int i = 0; i < 8; ++i) {
    auto p = std::make_shared<std::promise<Result<Json>>>();
    slow.push_back(p->get_future());
    dispatcher.dispatch(Call{"ssh_exec", Json{{"sessionId", "s"}, {"command", "slow"}}},
                        [p](Result<Json> r) { p->set_value(std::move(r)); });
  }
  auto quick = call("ssh_exec", Json{{"sessionId", "t"}, {"command", "quick"}});
  EXPECT_EQ(**quick, "t:quick");
  // Answered while every slow call still runs: it waited for none of them.
  for (auto& f : slow) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  for (auto& f : slow) EXPECT_EQ(*f.get(), "s:slow");
}

TEST_F(Fixture, ACallWhoseCompletionIsDroppedIsAnsweredAllTheSame) {
  auto p = std::make_shared<std::promise<Result<Json>>>();
  auto answer = p->get_future();
  dispatcher.dispatch(Call{"ssh_exec", Json{{"sessionId", "s"}, {"command", "drop"}}},
                      [p](Result<Json> r) { p->set_value(std::move(r)); });
  // The 30-second bound turns a hang into a test failure instead of a stuck run.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the call was never answered";
  auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Internal error: the call was dropped unanswered");
}

TEST_F(Fixture, ExceptionBecomesErrorReply) {
  // Both texts throw, and each comes back as its own error reply.
  for (const char* what : {"main", "other"}) {
    auto r = call("keychain_delete", Json{{"key", what}});
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error(), std::string("Internal error: ") + what);
  }
  // A normal call afterwards proves the throw did not take down a worker or the dispatcher.
  auto next = call("keychain_get", Json{{"key", "k"}});
  EXPECT_TRUE(next && *next) << "the dispatcher lives on";
}

}  // namespace
}  // namespace plovrin
