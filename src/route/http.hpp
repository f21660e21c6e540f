// The HTTP control service through which dynamic members are added and renewed.
//
// ServeHttp runs on the HTTP service thread; it accepts connections and serves each one on a
// thread of its own, where handlers run. httpAddDynamicMember keeps no state and may run on any
// number of threads at once. HttpRouter: mutex_ guards handlers_ (registration from the service
// thread, lookups from connection threads); a handler is called outside the lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "route/config.hpp"
#include "route/namespaces.hpp"

namespace chanweave {

// The largest request body read; a larger one counts as a body that cannot be read.
inline constexpr size_t kHttpMaxBody = 1024 * 1024;

// A request as the server hands it to a handler.
struct HttpRequest {
  std::string_view method;                 // exactly as the client wrote it
  std::string_view target;                 // path, possibly followed by "?query"
  const std::optional<std::string>& body;  // nullopt: the body could not be read whole
  const std::string& client;               // the client's "ip:port"
};

// The answer of a handler: a status and a plain-text body (empty for none).
struct HttpAnswer {
  unsigned status = 204;
  std::string body;
};

using HttpHandler = std::function<HttpAnswer(const HttpRequest&)>;

// Exact paths to handlers; the query string plays no part in the match.
class HttpRouter {
 public:
  // Registers handler for path, replacing any earlier one.
  void handle(const std::string& path, HttpHandler handler);
  // The answer of the path's handler, or 404 when no handler is registered for it.
  HttpAnswer serve(const HttpRequest& request) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, HttpHandler, std::less<>> handlers_;
};

// The process-wide router that the server serves.
HttpRouter& httpRouter();

// The handler of "/addDynamicMember": checks the request against the namespace's policy and sets
// the member. 204 on success, 405 for any method but "POST", 500 with the failure's message.
HttpAnswer httpAddDynamicMember(std::string_view method, const std::optional<std::string>& body,
                                const std::string& client, NamespaceIndex& index);

// The listening address "%s:%d" of host and port; an IPv6 literal goes in brackets.
std::string httpListenAddress(const std::string& host, uint16_t port);

// Serves the control API when the document has an `http` object; returns when there is none or
// when the server has stopped (the termination is logged). A malformed `http` object raises a
// ConfigFailure.
void ServeHttp(const Json& document, NamespaceIndex& index);

}  // namespace chanweave
