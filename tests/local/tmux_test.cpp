// The local tmux commands through the real bridge, against a real, isolated
// tmux server.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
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
  // A name that reads as more pieces: windows "abc" counts as 0, attached "2" as false.
  tmux.new_session("x|||abc|||2");
  BridgeClient bridge(tmux.env());
  std::string client = attach(bridge, tmux, "alpha");

  EXPECT_EQ(ok(bridge, "tmux_local_list_sessions").dump(),
            R"([{"name":"alpha","windows":2,"attached":true},)"
            R"({"name":"x","windows":0,"attached":false}])");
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

  EXPECT_TRUE(ok(bridge, "tmux_local_rename_session", {{"oldName", "work"}, {"newName", "play"}})
                  .is_null());
  EXPECT_EQ(tmux.query({"list-sessions", "-F", "#{session_name}"}), "play");

  // 32-bit sizes are accepted here; tmux itself bounds them.
  EXPECT_TRUE(
      ok(bridge, "tmux_local_resize_window", {{"sessionName", "play"}, {"cols", 100}, {"rows", 30}})
          .is_null());
  EXPECT_EQ(tmux.query({"display-message", "-p", "-t", "play", "#{window_width}x#{window_height}"}),
            "100x30");
  EXPECT_EQ(tmux.query({"show-options", "-v", "-t", "play", "window-size"}), "manual");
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
