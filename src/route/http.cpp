#include "route/http.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "route/setup.hpp"
#include "support/address.hpp"
#include "support/descriptor.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace chanweave {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

// Deeper bodies are refused: printing a deeply nested value (a wrongly typed flag's message)
// recurses once per level, and a request must never exhaust its thread's stack.
constexpr int kMaxJsonDepth = 100;

// An IPv6 literal (any host with a colon) goes in brackets, so that "%s:%d" stays one address.
std::string bracketHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// A failure of one step of the handler; its message becomes the answer's body.
class RequestFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decodes the body as one JSON object; null counts as an object without keys.
Json decodeRequestObject(const std::string& body) {
  Json value;
  try {
    value = Json::parse(body, [](int depth, Json::parse_event_t event, Json&) {
      if ((event == Json::parse_event_t::object_start ||
           event == Json::parse_event_t::array_start) &&
          depth >= kMaxJsonDepth) {
        throw RequestFailure("too deep");
      }
      return true;
    });
  } catch (const std::exception&) {
    throw RequestFailure("malformed JSON");
  }
  if (value.is_null()) return Json::object();
  if (!value.is_object()) throw RequestFailure("malformed JSON");
  return value;
}

// Steps 2 to 18 of a POST; every failure is raised.
void addDynamicMember(const std::optional<std::string>& body, NamespaceIndex& index) {
  if (!body) throw RequestFailure("incomplete request");
  const Json request = decodeRequestObject(*body);

  const std::string& ns = requireString(request, "namespace");
  std::optional<namespaceEntry> entry = index.lookup(ns);
  if (!entry) throw RequestFailure(fmt::format("undefined Namespace: {}", ns));
  if (!entry->dynamicMembersAllowed) {
    throw RequestFailure(fmt::format("Namespace {} does not support dynamic members", ns));
  }

  const Json& details = requireObject(request, "details");
  bool useAsSink = jsonBoolean(jsonField(details, "useAsSink"), false);
  bool useAsSource = jsonBoolean(jsonField(details, "useAsSource"), false);
  if (useAsSink && !entry->allowDynamicMemberSinks) {
    throw RequestFailure(fmt::format("Namespace {} does not support dynamic sinks", ns));
  }
  if (useAsSource && !entry->allowDynamicMemberSources) {
    throw RequestFailure(fmt::format("Namespace {} does not support dynamic sources", ns));
  }

  const std::string& protocol = requireString(details, "protocol");
  auto allowed = entry->allowedDynamicProtocolsWithRoles.find(protocol);
  if (allowed == entry->allowedDynamicProtocolsWithRoles.end()) {
    throw RequestFailure(
        fmt::format("Namespace {} does not support the protocol {}", ns, protocol));
  }
  const Json& settings = requireObject(details, "protocolSettings");
  if (jsonField(settings, "role") != nullptr) {
    const std::string& role = requireString(settings, "role");
    const std::vector<std::string>& roles = allowed->second;
    if (std::find(roles.begin(), roles.end(), role) == roles.end()) {
      throw RequestFailure(fmt::format("Namespace {} does not support the role {} for protocol {}",
                                       ns, role, protocol));
    }
  }

  int64_t expiration = roundToInt64(requireNumber(request, "expiration"));
  if (expiration < 1) throw RequestFailure("Dynamic members must specify an expiration timeout");
  if (expiration > entry->dynamicMembersMaxExpiration) {
    throw RequestFailure(
        fmt::format("Dynamic members must specify an expiration timeout less than {}",
                    entry->dynamicMembersMaxExpiration));
  }

  const std::string& identifier = requireString(request, "identifier");
  logf("Configuring member {} for namespace {}...\n", identifier, ns);
  Error err =
      entry->ns->SetMember(identifier, memberFactory(details), useAsSink, useAsSource, expiration);
  if (err) {
    throw RequestFailure(
        fmt::format("Unable to add member {} to namespace {}: {}", identifier, ns, err));
  }
}

// A connection's descriptor as the synchronous stream that Beast reads and writes.
class DescriptorStream {
 public:
  explicit DescriptorStream(DescriptorPtr d) : d_(std::move(d)) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      IoResult r = d_->read(b.data(), b.size());
      if (r.err) {
        ec = net::error::connection_reset;
        return 0;
      }
      if (r.n == 0) {
        ec = net::error::eof;
        return 0;
      }
      ec = {};
      return r.n;
    }
    ec = {};
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes the whole sequence in one call: a header and a body sent as separate small segments
  // would wait for the peer's delayed acknowledgement.
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    std::string flat(net::buffer_size(buffers), '\0');
    net::buffer_copy(net::buffer(flat), buffers);
    IoResult r = d_->writeAll({reinterpret_cast<const uint8_t*>(flat.data()), flat.size()});
    if (r.err) {
      ec = net::error::connection_reset;
      return 0;
    }
    ec = {};
    return r.n;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  DescriptorPtr d_;
};

using Response = http::response<http::string_body>;

Response makeResponse(const HttpAnswer& answer, unsigned version, bool keepAlive) {
  Response res{static_cast<http::status>(answer.status), version};
  res.keep_alive(keepAlive);
  if (answer.status != 204) {
    if (!answer.body.empty()) res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = answer.body;
    res.content_length(answer.body.size());
  }
  return res;
}

bool writeResponse(DescriptorStream& stream, Response& res, bool headerOnly) {
  error_code ec;
  if (headerOnly) {
    http::response_serializer<http::string_body> sr{res};
    http::write_header(stream, sr, ec);
  } else {
    http::write(stream, res, ec);
  }
  return !ec;
}

// Ends a connection whose request stream cannot be followed any more, once its answer is out:
// the write side closes first and what the client still sends is read and dropped, since closing
// over unread data would reset the connection and could destroy the answer before it is read.
void closeAfterAnswer(const DescriptorPtr& conn) {
  {
    DescriptorUse use(*conn);
    if (use.ok()) ::shutdown(use.fd(), SHUT_WR);
  }
  constexpr size_t kMaxDiscard = 16 * 1024 * 1024;
  std::string sink(64 * 1024, '\0');
  size_t discarded = 0;
  while (discarded < kMaxDiscard) {
    IoResult r = conn->read(sink.data(), sink.size());
    if (r.err || r.n == 0) break;
    discarded += r.n;
  }
}

// Serves the requests of one connection, one after another, until the client closes it, a
// request asks for the close, or the request stream cannot be followed any more.
void serveConnection(const DescriptorPtr& conn, const std::string& client) {
  DescriptorStream stream(conn);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kHttpMaxBody);
    error_code ec;
    http::read_header(stream, buffer, parser, ec);
    bool bodyFailed = false;
    if (ec == http::error::body_limit) {
      bodyFailed = true;  // a declared length above the limit: the request line is known
    } else if (ec) {
      // A request that breaks the protocol is told so; a client that went away is not.
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        Response res = makeResponse({400, "400 Bad Request"}, 11, false);
        if (writeResponse(stream, res, false)) closeAfterAnswer(conn);
      }
      break;
    } else if (!parser.is_done()) {
      auto expect = parser.get().find(http::field::expect);
      if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
        Response cont{http::status::continue_, parser.get().version()};
        writeResponse(stream, cont, true);
      }
      http::read(stream, buffer, parser, ec);
      if (ec) bodyFailed = true;
    }

    auto& req = parser.get();
    std::optional<std::string> body;
    if (!bodyFailed) body = std::move(req.body());
    HttpRequest request{req.method_string(), req.target(), body, client};
    HttpAnswer answer = httpRouter().serve(request);
    // After a body that was not read whole the stream's next request cannot be found.
    bool keepAlive = !bodyFailed && req.keep_alive();
    Response res = makeResponse(answer, req.version(), keepAlive);
    if (!writeResponse(stream, res, req.method() == http::verb::head)) break;
    if (bodyFailed) closeAfterAnswer(conn);
    if (!keepAlive) break;
  }
  conn->Close();
}

// Accept failures that concern one pending connection or a passing shortage, not the listener.
bool temporaryAcceptError(const Error& err) {
  static const int kTemporary[] = {ECONNABORTED, EMFILE,       ENFILE,     ENOBUFS,     ENOMEM,
                                   EPROTO,       EPERM,        ENETDOWN,   ENOPROTOOPT, EHOSTDOWN,
                                   ENONET,       EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, ETIMEDOUT};
  for (int e : kTemporary) {
    if (err.message() == Error::fromErrno(e).message()) return true;
  }
  return false;
}

// Opens the listener for address; the error reads "listen tcp ADDRESS: ...".
Result<DescriptorPtr> listenOn(const std::string& host, uint16_t port, const std::string& address) {
  auto failure = [&](std::string_view what, const Error& err) {
    return Error(what.empty() ? fmt::format("listen tcp {}: {}", address, err)
                              : fmt::format("listen tcp {}: {}: {}", address, what, err));
  };
  Result<NetAddr> resolved = resolveAddress(bracketHost(host), port, SOCK_STREAM);
  if (resolved.err) return failure("", resolved.err);
  const NetAddr& addr = resolved.value;
  Result<DescriptorPtr> sock = Descriptor::openSocket(addr.family(), SOCK_STREAM);
  if (sock.err) return failure("socket", sock.err);
  DescriptorPtr listener = sock.value;
  Error err = listener->setOption(SOL_SOCKET, SO_REUSEADDR, 1);
  if (!err && addr.family() == AF_INET6 && addr.isUnspecified()) {
    err = listener->setOption(IPPROTO_IPV6, IPV6_V6ONLY, 0);  // every local address, both families
  }
  if (err) {
    listener->Close();
    return failure("setsockopt", err);
  }
  if (Error e = listener->bind(addr.sockaddrPtr(), addr.sockaddrLen())) {
    listener->Close();
    return failure("bind", e);
  }
  if (Error e = listener->listen(SOMAXCONN)) {
    listener->Close();
    return failure("listen", e);
  }
  return listener;
}

// Accepts until the listener fails for good; returns that failure.
Error acceptLoop(const DescriptorPtr& listener, const std::string& address) {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    Result<DescriptorPtr> conn = listener->accept(peer, peerLen);
    if (conn.err) {
      if (!temporaryAcceptError(conn.err)) {
        listener->Close();
        return Error(fmt::format("accept tcp {}: {}", address, conn.err));
      }
      // A shortage of descriptors or memory passes; retry without spinning meanwhile.
      backoff =
          std::clamp(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    std::string client =
        NetAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&peer), peerLen).text();
    spawn([conn = conn.value, client = std::move(client)] { serveConnection(conn, client); });
  }
}

}  // namespace

void HttpRouter::handle(const std::string& path, HttpHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[path] = std::move(handler);
}

HttpAnswer HttpRouter::serve(const HttpRequest& request) const {
  std::string_view path = request.target.substr(0, request.target.find('?'));
  HttpHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find(path);
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) return {404, "404 page not found"};
  return handler(request);
}

HttpRouter& httpRouter() {
  static HttpRouter router;
  return router;
}

HttpAnswer httpAddDynamicMember(std::string_view method, const std::optional<std::string>& body,
                                const std::string& client, NamespaceIndex& index) {
  if (method != "POST") {
    logf("Non-POST request from {}\n", client);
    return {405, ""};
  }
  std::string message;
  try {
    addDynamicMember(body, index);
    return {204, ""};
  } catch (const std::exception& failure) {
    // Configuration failures and anything an endpoint's set-up raised end this request only.
    message = failure.what();
  }
  logf("Unhandled exception while serving HTTP request from {}: {}\n", client, message);
  return {500, message};
}

std::string httpListenAddress(const std::string& host, uint16_t port) {
  return fmt::format("{}:{}", bracketHost(host), port);
}

void ServeHttp(const Json& document, NamespaceIndex& index) {
  httpRouter().handle("/addDynamicMember", [&index](const HttpRequest& request) {
    return httpAddDynamicMember(request.method, request.body, request.client, index);
  });
  if (jsonField(document, "http") == nullptr) return;

  const Json& config = requireObject(document, "http");
  const std::string& host = requireString(config, "host");
  requireNumber(config, "port");
  auto port = static_cast<uint16_t>(jsonFloat64ToInt(jsonField(config, "port"), 0));
  std::string address = httpListenAddress(host, port);

  Result<DescriptorPtr> listener = listenOn(host, port, address);
  Error err = listener.err ? listener.err : acceptLoop(listener.value, address);
  logf("HTTP server terminated:  {}", err);
}

}  // namespace chanweave
