#pragma once
// Payloads of the events the SSH shells and the local sessions broadcast, as
// JSON objects in their fixed key order.
#include <optional>
#include <string>

#include "common/json.h"

namespace plovrin {

// "ssh-status". `shell_id` is present only for "shellClosed"; otherwise the key
// is left out, never null.
struct SshStatusEvent {
  std::string session_id;
  std::optional<std::string> shell_id;
  std::string status;
  std::string message;

  Json to_json() const {
    Json j = Json::object();
    j["sessionId"] = session_id;
    if (shell_id) j["shellId"] = *shell_id;
    j["status"] = status;
    j["message"] = message;
    return j;
  }
};

// "ssh-shell-output".
struct SshShellOutputEvent {
  std::string session_id;
  std::string shell_id;
  std::string data;

  Json to_json() const& {
    Json j = Json::object();
    j["sessionId"] = session_id;
    j["shellId"] = shell_id;
    j["data"] = data;
    return j;
  }
  // Output can be large: moved, not copied.
  Json to_json() && {
    Json j = Json::object();
    j["sessionId"] = std::move(session_id);
    j["shellId"] = std::move(shell_id);
    j["data"] = std::move(data);
    return j;
  }
};

// "local-pty-output".
struct SshOutputEvent {
  std::string session_id;
  std::string data;

  Json to_json() const {
    Json j = Json::object();
    j["sessionId"] = session_id;
    j["data"] = data;
    return j;
  }
};

}  // namespace plovrin
