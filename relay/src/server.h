#pragma once
// The HTTP front of the relay: routes, CORS and body limits over libsoup.
#include <libsoup/soup.h>

#include <memory>
#include <string>

#include "relay.h"
#include "result.h"

namespace relay {

class Server {
 public:
  // Listens on the options' address and port, ready to serve on return.
  static Result<std::unique_ptr<Server>> listen(Relay& relay);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string url() const { return url_; }  // http://ADDR:PORT

 private:
  explicit Server(Relay& relay);
  static void on_headers(SoupServer*, SoupServerMessage*, const char*, GHashTable*, gpointer);
  static void on_request(SoupServer*, SoupServerMessage*, const char*, GHashTable*, gpointer);

  Relay& relay_;
  SoupServer* server_;
  std::string url_;
};

}  // namespace relay
