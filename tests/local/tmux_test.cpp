// The local tmux commands through the real bridge, against a real, isolated
// tmux server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <ctime>
#include <ranges>
#include <regex>

#include "bridge_client.h"
#include "session_output.h"
#include "tmux_fixture.h"

namespace plovrin::testing {
namespace {

using std::chrono::seconds;

Json ok(BridgeClient& bridge, const std::string& cmd, const Json& args = Json::object()) {
  auto a = bridge.call(cmd, args);
  EXPECT_TRUE(a.ok) << cmd << ": " << a.error;
  return a.value;
}

// A report must be `listing` followed by "NOW=<seconds>\n", taken while the call ran.
void expect_activity(BridgeClient& bridge, const std::string& listing) {
  time_t before = time(nullptr);
  std::string report = ok(bridge, "tmux_local_list_activity").get<std::string>();
  time_t after = time(nullptr);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(report, m, std::regex("([^]*)NOW=([0-9]+)\n"))) << report;
  EXPECT_EQ(m[1].str(), listing);
  long now = std::stol(m[2].str());
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

// Attaches a client to `session` through a local pseudo-terminal session.
std::string attach(BridgeClient& bridge, TmuxServer& tmux, const std::string& session) {
  std::string id = ok(bridge, "local_spawn", {{"command", {"tmux", "attach", "-t", session}}});
  EXPECT_TRUE(eventually([&] {
    return !tmux.query({"list-clients", "-t", session, "-F", "#{client_tty}"}).empty();
  }));
  return id;
}

TEST(LocalTmux, ListingsMatchWhatTmuxReports) {
  TmuxServer tmux;
  tmux.new_session("alpha");
  tmux.query({"new-window", "-t", "alpha"});
  tmux.query({"rename-window", "-t", "alpha:1", "left|||right"});
  tmux.query({"select-window", "-t", "alpha:0"});
  // A name that reads as more pieces: the fields are read from both ends.
  tmux.new_session("x|||abc|||2");
  BridgeClient bridge(tmux.env());
  std::string client = attach(bridge, tmux, "alpha");

  const std::string pid = std::to_string(tmux.server_pid());
  EXPECT_EQ(ok(bridge, "tmux_local_list_sessions").dump(),
            R"([{"name":"alpha","windows":2,"attached":true,"id":"$0","pid":")" + pid +
                R"("},)"
                R"({"name":"x|||abc|||2","windows":1,"attached":false,"id":"$1","pid":")" +
                pid + R"("}])");
  std::string first = tmux.query({"display-message", "-p", "-t", "alpha:0", "#{window_name}"});
  Json windows = Json::array({Json{{"index", 0}, {"name", first}, {"active", true}},
                              Json{{"index", 1}, {"name", "left"}, {"active", false}}});
  EXPECT_EQ(ok(bridge, "tmux_local_list_windows", {{"sessionName", "alpha"}}), windows);
  EXPECT_EQ(ok(bridge, "tmux_local_list_windows", {{"sessionName", "nope"}}), Json::array());

  expect_activity(bridge, tmux.query({"list-windows", "-a", "-F",
                                      "#{session_name}\t#{window_index}\t#{window_activity}"}) +
                              "\n");
  ok(bridge, "local_disconnect", {{"sessionId", client}});
}

TEST(LocalTmux, CaptureTakesHistoryOnlyForANegativeStartLine) {
  TmuxServer tmux;
  tmux.new_session("log", "seq 1 300; exec cat", 80, 24);
  ASSERT_TRUE(eventually([&] {
    return tmux.query({"capture-pane", "-p", "-t", "log"}).find("300") != std::string::npos;
  }));
  BridgeClient bridge(tmux.env());
  auto capture = [&](Json start) {
    Json args{{"sessionName", "log"}};
    if (!start.is_discarded()) args["startLine"] = start;
    return ok(bridge, "tmux_local_capture_pane", args).get<std::string>();
  };
  std::string visible = tmux.query({"capture-pane", "-p", "-e", "-t", "log"}) + "\n";
  std::string history = tmux.query({"capture-pane", "-p", "-e", "-S", "-50", "-t", "log"}) + "\n";
  ASSERT_NE(visible, history);
  for (Json start : {Json(Json::value_t::discarded), Json(nullptr), Json(0), Json(10)})
    EXPECT_EQ(capture(start), visible) << start.dump();
  EXPECT_EQ(capture(-50), history);
  EXPECT_NE(history.find("\n250\n"), std::string::npos);
  EXPECT_EQ(capture(nullptr).find("\n250\n"), std::string::npos);
  EXPECT_EQ(ok(bridge, "tmux_local_capture_pane", {{"sessionName", "nope"}}), "");
}

TEST(LocalTmux, NewWindowRenameAndResizeChangeWhatTmuxReports) {
  TmuxServer tmux;
  tmux.new_session("work");
  BridgeClient bridge(tmux.env());

  EXPECT_TRUE(ok(bridge, "tmux_local_new_window", {{"sessionName", "work"}}).is_null());
  EXPECT_EQ(tmux.query({"display-message", "-p", "-t", "work", "#{session_windows}"}), "2");

  EXPECT_EQ(ok(bridge, "tmux_local_rename_session", {{"oldName", "work"}, {"newName", "play"}}),
            "play");
  EXPECT_EQ(tmux.query({"list-sessions", "-F", "#{session_name}"}), "play");

  EXPECT_TRUE(ok(bridge, "tmux_local_resize_window",
                 {{"sessionName", "play"}, {"cols", 70000}, {"rows", 30}})
                  .is_null());

  // tmux's own failures are not reported.
  for (auto [cmd, args] : std::vector<std::pair<std::string, Json>>{
           {"tmux_local_new_window", {{"sessionName", "nope"}}},
           {"tmux_local_rename_session", {{"oldName", "nope"}, {"newName", "x"}}},
           {"tmux_local_resize_window", {{"sessionName", "nope"}, {"cols", 10}, {"rows", 10}}},
           {"tmux_local_refresh_client", {{"sessionName", "nope"}}}})
    EXPECT_TRUE(ok(bridge, cmd, args).is_null()) << cmd;
}

// The window is what the tab's client shows, and nothing pins it: once the
// tab's client is gone, a terminal attached later gets the whole window.
TEST(LocalTmux, WindowsFollowTheirClientsAndNothingIsLeftPinned) {
  TmuxServer tmux;
  tmux.new_session("sized", {}, 80, 24);
  BridgeClient bridge(tmux.env());
  std::string client = attach(bridge, tmux, "sized");
  ok(bridge, "local_resize", {{"sessionId", client}, {"cols", 116}, {"rows", 44}});
  EXPECT_TRUE(ok(bridge, "tmux_local_resize_window",
                 {{"sessionName", "sized"}, {"cols", 116}, {"rows", 44}})
                  .is_null());
  auto window = [&] {
    return tmux.query(
        {"display-message", "-p", "-t", "=sized:", "#{window_width}x#{window_height}"});
  };
  // 44 rows of client: 43 of window and tmux's status line.
  EXPECT_TRUE(eventually([&] { return window() == "116x43"; })) << window();
  EXPECT_EQ(tmux.query({"display-message", "-p", "-t", "=sized:", "#{window-size}"}), "latest");
  EXPECT_EQ(tmux.tmux({"show-options", "-w", "-t", "=sized:", "window-size"}).out, "");
  ok(bridge, "local_disconnect", {{"sessionId", client}});
  EXPECT_TRUE(eventually([&] {
    return tmux.query({"list-clients", "-t", "=sized", "-F", "#{client_tty}"}).empty();
  }));
  std::string later = ok(bridge, "local_spawn", {{"command", {"tmux", "attach", "-t", "=sized"}}});
  ok(bridge, "local_resize", {{"sessionId", later}, {"cols", 100}, {"rows", 30}});
  EXPECT_TRUE(eventually([&] { return window() == "100x29"; })) << window();
  ok(bridge, "local_disconnect", {{"sessionId", later}});
}

// tmux reads "-t work" as any session beginning with "work"; every command
// here names exactly the session it was given, and a name may begin with "-".
TEST(LocalTmux, SessionNamesAreExact) {
  TmuxServer tmux;
  tmux.new_session("workshop", "echo shop-screen; exec cat");
  ASSERT_TRUE(eventually([&] {
    return tmux.query({"capture-pane", "-p", "-t", "workshop"}).find("shop-screen") !=
           std::string::npos;
  }));
  BridgeClient bridge(tmux.env());
  EXPECT_EQ(ok(bridge, "tmux_local_list_windows", {{"sessionName", "work"}}), Json::array());
  EXPECT_EQ(ok(bridge, "tmux_local_capture_pane", {{"sessionName", "work"}}), "");
  ok(bridge, "tmux_local_new_window", {{"sessionName", "work"}});
  ok(bridge, "tmux_local_rename_session", {{"oldName", "work"}, {"newName", "taken"}});
  EXPECT_EQ(tmux.query({"list-sessions", "-F", "#{session_name} #{session_windows}"}),
            "workshop 1");
  ok(bridge, "tmux_local_rename_session", {{"oldName", "workshop"}, {"newName", "-n x"}});
  EXPECT_EQ(tmux.query({"list-sessions", "-F", "#{session_name}"}), "-n x");
  EXPECT_NE(ok(bridge, "tmux_local_capture_pane", {{"sessionName", "-n x"}})
                .get<std::string>()
                .find("shop-screen"),
            std::string::npos);
}

// tmux reads any target that begins with "$" as a session id ("=$0" is the
// session $0), "=@1" as a window and "%1" as a pane: each command reaches
// the session of exactly the name given, and no rename makes a "$" name.
TEST(LocalTmux, NamesThatReadAsIdsReachTheirOwnSession) {
  TmuxServer tmux;
  const std::vector<std::string> names{"decoy", "$0", "$1", "@1", "%1", "a b", "q'\"x"};
  for (size_t i = 0; i < names.size(); ++i)
    tmux.new_session(names[i], "echo screen-of-[" + std::to_string(i) + "]; exec cat");
  // Every screen drawn, each read by the session's id.
  ASSERT_TRUE(eventually([&] {
    std::string ids = tmux.query({"list-sessions", "-F", "#{session_id}"});
    for (auto line : std::views::split(ids, '\n')) {
      std::string id(line.begin(), line.end());
      if (tmux.query({"capture-pane", "-p", "-t", id + ":"}).find("screen-of-") ==
          std::string::npos)
        return false;
    }
    return true;
  }));
  BridgeClient bridge(tmux.env());
  for (size_t i = 0; i < names.size(); ++i) {
    std::string screen =
        ok(bridge, "tmux_local_capture_pane", {{"sessionName", names[i]}}).get<std::string>();
    EXPECT_NE(screen.find("screen-of-[" + std::to_string(i) + "]"), std::string::npos)
        << names[i] << ": " << screen;
    ok(bridge, "tmux_local_new_window", {{"sessionName", names[i]}});
  }
  // Each session got one window more, by tmux's own count per id.
  std::string counts = tmux.query({"list-sessions", "-F", "#{session_name}=#{session_windows}"});
  for (const auto& name : names) EXPECT_NE(counts.find(name + "=2"), std::string::npos) << counts;
  EXPECT_EQ(ok(bridge, "tmux_local_rename_session", {{"oldName", "$1"}, {"newName", "one"}}),
            "one");
  EXPECT_EQ(tmux.query({"display-message", "-p", "-t", "$1", "#{session_name}"}), "$0");
  auto refused = bridge.call("tmux_local_rename_session", {{"oldName", "one"}, {"newName", "$7"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("cannot begin with"), std::string::npos) << refused.error;
  EXPECT_NE(tmux.query({"list-sessions", "-F", "#{session_name}"}).find("one"), std::string::npos);
}

// tmux reads a new name as a format and stores some characters its own way:
// the answer is the name it stored, and no name runs anything.
TEST(LocalTmux, RenameAnswersTheNameTmuxStoredAndRunsNothing) {
  TmuxServer tmux;
  tmux.new_session("work");
  TempDir dir;
  BridgeClient bridge(tmux.env());
  const std::string pwned = dir.path() + "/PWNED";
  struct Case {
    std::string given, stored;
  };
  for (const Case& c : std::vector<Case>{{"v1.2", "v1_2"},
                                         {"a:b", "a_b"},
                                         {"#(touch " + pwned + ")", "#(touch " + pwned + ")"},
                                         {"#{session_id} ##", "#{session_id} ##"}}) {
    std::string old = tmux.query({"list-sessions", "-F", "#{session_name}"});
    EXPECT_EQ(ok(bridge, "tmux_local_rename_session", {{"oldName", old}, {"newName", c.given}}),
              c.stored)
        << c.given;
    EXPECT_EQ(tmux.query({"list-sessions", "-F", "#{session_name}"}), c.stored);
  }
  EXPECT_FALSE(eventually([&] { return access(pwned.c_str(), F_OK) == 0; }, seconds(1)));
}

// Without a UTF-8 locale tmux prints "_" for each tab of the listing unless
// told that its output is UTF-8.
TEST(LocalTmux, ActivityKeepsItsTabsWithoutAUtf8Locale) {
  TmuxServer tmux;
  tmux.new_session("a b");
  std::vector<std::string> env = tmux.env();
  env.push_back("LC_ALL=C");
  BridgeClient bridge(env);
  std::string report = ok(bridge, "tmux_local_list_activity").get<std::string>();
  EXPECT_TRUE(std::regex_search(report, std::regex("^a b\t0\t[0-9]+\n"))) << report;
}

// A command takes at most its time limit in all, however many clients it
// refreshes: here each refresh-client takes 2 s (a slow tmux in front of the
// real one), so a limit per client would take 16 s. The upper bound leaves
// room for a loaded machine.
TEST(LocalTmux, RefreshOfManyClientsIsBoundedInAll) {
  TmuxServer tmux;
  tmux.new_session("crowd");
  TempDir bin;
  std::string real = run_program({"sh", "-c", "command -v tmux"}).out;
  real.erase(real.find_last_not_of('\n') + 1);
  std::string wrapper = bin.path() + "/tmux";
  FILE* f = fopen(wrapper.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f,
          "#!/bin/sh\n"
          "case \"$*\" in *list-clients*) for i in 1 2 3 4 5 6 7 8; do echo /dev/pts/$i; done;"
          " exit 0;; *refresh-client*) sleep 2;; esac\nexec %s \"$@\"\n",
          real.c_str());
  fclose(f);
  chmod(wrapper.c_str(), 0755);
  std::vector<std::string> env = tmux.env();
  env.push_back("PATH=" + bin.path() + ":" + getenv("PATH"));
  BridgeClient bridge(env);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ok(bridge, "tmux_local_refresh_client", {{"sessionName", "crowd"}}).is_null());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(12));
  EXPECT_GE(took, std::chrono::milliseconds(4000));
}

TEST(LocalTmux, RefreshRedrawsEveryAttachedClient) {
  TmuxServer tmux;
  tmux.new_session("shared");
  BridgeClient bridge(tmux.env());
  std::vector<std::string> clients{attach(bridge, tmux, "shared"), attach(bridge, tmux, "shared")};
  ASSERT_TRUE(eventually([&] {
    return tmux.query({"list-clients", "-t", "shared", "-F", "#{client_tty}"}).find('\n') !=
           std::string::npos;
  }));
  // Each client's initial drawing has arrived once its screen is cleared and drawn.
  std::vector<SessionOutput> outputs;
  for (auto& id : clients) outputs.emplace_back(bridge, id);
  for (auto& out : outputs) ASSERT_TRUE(out.wait_for("\x1b["));
  // Once quiet, only a refresh draws again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& out : outputs) out.take_pending();
  std::vector<size_t> seen;
  for (auto& out : outputs) seen.push_back(out.events());

  EXPECT_TRUE(ok(bridge, "tmux_local_refresh_client", {{"sessionName", "shared"}}).is_null());
  for (size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_TRUE(eventually([&] {
      outputs[i].take_pending();
      return outputs[i].events() > seen[i];
    })) << "client "
        << i << " was not redrawn";
  }
  for (auto& id : clients) ok(bridge, "local_disconnect", {{"sessionId", id}});
}

TEST(LocalTmux, NoServerGivesEmptyAnswersAndTheClockAlone) {
  TmuxServer tmux;  // no session started: no server runs
  BridgeClient bridge(tmux.env());
  EXPECT_EQ(ok(bridge, "tmux_local_list_sessions"), Json::array());
  EXPECT_EQ(ok(bridge, "tmux_local_list_windows", {{"sessionName", "any"}}), Json::array());
  EXPECT_EQ(ok(bridge, "tmux_local_capture_pane", {{"sessionName", "any"}}), "");
  EXPECT_TRUE(ok(bridge, "tmux_local_refresh_client", {{"sessionName", "any"}}).is_null());
  expect_activity(bridge, "");
}

TEST(LocalTmux, TmuxMissingFromPathIsReportedExceptByActivityAndResize) {
  TmuxServer tmux;
  TempDir empty;
  BridgeClient bridge({"TMUX_TMPDIR=" + tmux.dir(), "PATH=" + empty.path()});
  const std::string missing = "tmux not available: No such file or directory";
  for (auto [cmd, args] : std::vector<std::pair<std::string, Json>>{
           {"tmux_local_list_sessions", Json::object()},
           {"tmux_local_list_windows", {{"sessionName", "a"}}},
           {"tmux_local_capture_pane", {{"sessionName", "a"}, {"startLine", -5}}},
           {"tmux_local_new_window", {{"sessionName", "a"}}},
           {"tmux_local_rename_session", {{"oldName", "a"}, {"newName", "b"}}},
           {"tmux_local_refresh_client", {{"sessionName", "a"}}}})
    EXPECT_EQ(bridge.call(cmd, args).error, missing) << cmd;
  EXPECT_TRUE(
      ok(bridge, "tmux_local_resize_window", {{"sessionName", "a"}, {"cols", 1}, {"rows", 1}})
          .is_null());
  expect_activity(bridge, "");
}

TEST(LocalTmux, AHungTmuxIsStoppedAfterItsTimeLimit) {
  TmuxServer tmux;
  tmux.new_session("frozen");
  int server = tmux.server_pid();
  ASSERT_GT(server, 0);
  BridgeClient bridge(tmux.env());
  ASSERT_EQ(kill(server, SIGSTOP), 0);  // its clients now wait forever for an answer
  auto listed = bridge.call("tmux_local_list_sessions", Json::object(), seconds(60));
  EXPECT_EQ(listed.error, "tmux not available: tmux did not finish within 5 s and was stopped");
  expect_activity(bridge, "");
  kill(server, SIGCONT);
  EXPECT_EQ(ok(bridge, "tmux_local_list_sessions").size(), 1u);
}

}  // namespace
}  // namespace plovrin::testing
