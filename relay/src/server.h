#pragma once
// The HTTP front of the relay: routes, CORS and body limits over libsoup.
#include <libsoup/soup.h>

#include <memory>
#include <string>

#include "relay.h"
#include "result.h"

namespace relay {

class Acceptor;
class EventStreams;

class Server {
 public:
  // Serves connections arriving on `socket` (bound and listening) from the
  // calling thread's default main context. `hooks_only`: every route but the
  // hook post is unknown there.
  static Result<std::unique_ptr<Server>> serve(Relay& relay, EventStreams& streams, GSocket* socket,
                                               bool hooks_only);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  Server(Relay& relay, EventStreams& streams, bool hooks_only);
  static void on_headers(SoupServer*, SoupServerMessage*, const char*, GHashTable*, gpointer);
  static void on_request(SoupServer*, SoupServerMessage*, const char*, GHashTable*, gpointer);

  Relay& relay_;
  EventStreams& streams_;
  bool hooks_only_;
  SoupServer* server_;
  std::unique_ptr<Acceptor> acceptor_;  // outlives the server: its messages report to it
};

}  // namespace relay
