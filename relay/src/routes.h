#pragma once
// The handlers behind the relay's routes (the table is in server.cpp).
#include "http.h"
#include "relay.h"

namespace relay {

Response sign_in_anonymously(Relay& relay, const Request& req);
Response refresh_id_token(Relay& relay, const Request& req);
Response revoke_refresh_token(Relay& relay, const Request& req);
Response call_function(Relay& relay, const Request& req);
Response notify_hook(Relay& relay, const Request& req);
Response open_event_stream(Relay& relay, const Request& req);

// The uid behind the request's ID token, if it carries a valid one.
std::optional<std::string> authenticated_user(Relay& relay, const Request& req);

}  // namespace relay
