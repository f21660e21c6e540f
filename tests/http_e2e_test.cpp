// The control API end to end: the real binary, real HTTP over real sockets, its log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"

using namespace testing_support;

namespace {

constexpr size_t kMiB = 1024 * 1024;

struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
};

// One client connection that can carry several requests.
class Conn {
 public:
  Conn(const std::string& host, uint16_t port) : fd_(tcpConnect(host, port)) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void send(std::string_view data) { writeAll(fd_, data); }

  // Reads one response (headers and a Content-Length body); status 0 when none came.
  Reply read() {
    // Bytes past the current response stay in pending_, so pipelined answers are read one call at
    // a time, in the order they arrived.
    Reply r;
    size_t end;
    // Keeps receiving until the blank line that ends the headers is buffered; a timeout or end of
    // stream returns the still empty Reply with status 0.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return r;
    }
    r.headers = pending_.substr(0, end);
    // Drops the headers and the four bytes of the CRLF CRLF terminator, leaving pending_ at the
    // first body byte.
    pending_.erase(0, end + 4);
    // The status is the number after the first space of the status line, e.g. "HTTP/1.1 405 Method
    // Not Allowed" gives 405.
    r.status = std::atoi(r.headers.c_str() + r.headers.find(' ') + 1);
    size_t length = 0;
    size_t cl = r.headers.find("Content-Length: ");
    // Only the exact spelling "Content-Length: " is recognised; without it the body counts as
    // empty. stoul stops at the CR after the digits.
    if (cl != std::string::npos) length = std::stoul(r.headers.substr(cl + 16));
    while (pending_.size() < length) {
      // A body cut short yields a fresh empty Reply, so the caller sees status 0 and never headers
      // with a partial body.
      if (!fill()) return Reply{};
    }
    r.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return r;
  }

  // Whether the server closed the connection (nothing more than the end of the stream arrives).
  bool closedByServer() {
    // Buffered unread bytes mean the server sent more than the end of the stream, so the answer is
    // no.
    if (!pending_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout counts as still open; after that, a recv returning zero (end of stream) or an
    // error counts as closed, and one byte of data counts as open.
    if (::poll(&p, 1, static_cast<int>(kWait.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  // Waits up to kWait, then appends whatever one recv returns, at most 64 KiB; false on timeout,
  // error or end of stream.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kWait.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
};

// Always sends a Content-Length header, "0" for an empty body even on GET; extraHeaders must
// already end with CRLF.
std::string request(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& extraHeaders = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: test\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string post(const std::string& body, const std::string& extraHeaders = "") {
  return request("POST", "/addDynamicMember", body, extraHeaders);
}

// Binding a socket to [::1] with port 0 shows whether IPv6 loopback exists here, so IPv6 cases can
// be skipped.
bool ipv6LoopbackAvailable() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The service with the given `http` object and namespace files (name to content).
class HttpService {
 public:
  explicit HttpService(const std::string& http,
                       const std::map<std::string, std::string>& namespaces = {}) {
    // Creates the namespaces directory even when no namespace files are given.
    dir_.write("ns/.keep", "");
    for (const auto& [name, content] : namespaces) dir_.write("ns/" + name + ".json", content);
    // The http value is spliced in unparsed, so tests can pass deliberately malformed JSON such as
    // a string or a port written as text.
    std::string main = dir_.write(
        "main.json", R"({"namespacesDir": ")" + dir_.sub("ns") + R"(", "http": )" + http + "}");
    service_ = std::make_unique<Service>(std::vector<std::string>{"-config", main});
  }
  Service& operator*() { return *service_; }
  Service* operator->() { return service_.get(); }

 private:
  // Members are destroyed in reverse order, so service_ goes before dir_ and the configuration
  // directory outlives the process object.
  TempDir dir_;
  std::unique_ptr<Service> service_;
};

std::string hostPort(const std::string& host, uint16_t port) {
  // The host is inserted without escaping; tests pass only plain literals, including an empty
  // string.
  return R"({"host": ")" + host + R"(", "port": )" + std::to_string(port) + "}";
}

class HttpEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port was free a moment before the service binds it; waitReady then blocks until start-up
    // is logged as finished.
    port_ = freeTcpPort();
    service_ = std::make_unique<HttpService>(hostPort("127.0.0.1", port_));
    ASSERT_TRUE((*service_)->waitReady());
  }
  Service& service() { return **service_; }

  uint16_t port_ = 0;
  std::unique_ptr<HttpService> service_;
};

TEST_F(HttpEndToEnd, NonPostMethodsGet405WithoutBody) {
  // Lowercase "post" is among them: method matching is case-sensitive, so it is answered like any
  // other non-POST method.
  const char* methods[] = {"GET", "HEAD", "post", "PATCH", "FROBNICATE"};
  size_t n = 0;
  for (const char* method : methods) {
    SCOPED_TRACE(method);
    Conn conn("127.0.0.1", port_);
    ASSERT_TRUE(conn.ok());
    conn.send(request(method, "/addDynamicMember", "{}"));
    Reply r = conn.read();
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.find("Content-Type"), std::string::npos) << r.headers;
    // Waiting for the n-th log line ties each request to its own log entry, so the final count
    // equals the number of methods sent.
    ASSERT_TRUE(service().waitFor("Non-POST request from 127.0.0.1:", kWait, ++n));
  }
  EXPECT_EQ(service().log().count("Non-POST request from"), n);
  EXPECT_EQ(service().log().count("Unhandled exception"), 0u);
}

TEST_F(HttpEndToEnd, FailuresAnswer500WithPlainTextMessage) {
  // An empty body is not JSON, so the handler fails and its failure text becomes the plain-text
  // body.
  HttpReply r = httpRequest("127.0.0.1", port_, "POST", "/addDynamicMember", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "malformed JSON");
  EXPECT_NE(r.headers.find("Content-Type: text/plain; charset=utf-8"), std::string::npos)
      << r.headers;
  EXPECT_TRUE(service().waitFor("Unhandled exception while serving HTTP request from 127.0.0.1:"));

  // The query string does not change routing: the request reaches the handler and fails on the
  // namespace instead of getting 404.
  r = httpRequest("127.0.0.1", port_, "POST", "/addDynamicMember?x=1",
                  R"({"namespace": "nowhere"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "undefined Namespace: nowhere");
}

TEST_F(HttpEndToEnd, OtherPathsAnswer404) {
  // A trailing slash or different letter case makes another path, answered 404.
  for (const char* path : {"/", "/addDynamicMember/", "/adddynamicmember", "/other"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(httpRequest("127.0.0.1", port_, "POST", path, "{}").status, 404);
    EXPECT_EQ(httpRequest("127.0.0.1", port_, "GET", path).status, 404);
  }
  // No request line is logged for these, so 404 answers leave no log entry.
  EXPECT_EQ(service().log().count("request from"), 0u) << service().log().text();
}

// Fifty connections each hold a request half sent; they are completed in reverse order and every
// one is answered, so no connection waits for another.
TEST_F(HttpEndToEnd, FiftyConcurrentRequestsAllAnswered) {
  constexpr int kCount = 50;
  // The unknown namespace gives every request the same quick 500 answer.
  std::string body = R"({"namespace": "nowhere"})";
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kCount; ++i) {
    conns.push_back(std::make_unique<Conn>("127.0.0.1", port_));
    ASSERT_TRUE(conns.back()->ok());
    std::string req = post(body);
    // Sends the headers plus the first five body bytes, {"nam, so the server holds a request it
    // cannot yet finish.
    conns.back()->send(req.substr(0, req.size() - body.size() + 5));
  }
  // The rest of each body, from offset five on, sent last connection first.
  for (int i = kCount - 1; i >= 0; --i) conns[i]->send(body.substr(5));
  for (int i = kCount - 1; i >= 0; --i) {
    Reply r = conns[i]->read();
    EXPECT_EQ(r.status, 500) << i;
    EXPECT_EQ(r.body, "undefined Namespace: nowhere");
  }
  // Each of the fifty failures is logged.
  EXPECT_TRUE(service().waitFor("undefined Namespace: nowhere", kWait, kCount));
}

TEST_F(HttpEndToEnd, KeepAliveCarriesSeveralRequests) {
  Conn conn("127.0.0.1", port_);
  ASSERT_TRUE(conn.ok());
  conn.send(post(""));
  EXPECT_EQ(conn.read().body, "malformed JSON");
  // A 405 answer leaves the connection open for the next request.
  conn.send(request("GET", "/addDynamicMember", ""));
  EXPECT_EQ(conn.read().status, 405);
  // Two requests in one write are answered in order.
  conn.send(post("[]") + request("GET", "/elsewhere", ""));
  EXPECT_EQ(conn.read().body, "malformed JSON");
  EXPECT_EQ(conn.read().status, 404);
  // A request asking for the close is answered, then the connection ends.
  conn.send(post("", "Connection: close\r\n"));
  Reply last = conn.read();
  EXPECT_EQ(last.status, 500);
  // The answer itself announces the close in its headers.
  EXPECT_NE(last.headers.find("Connection: close"), std::string::npos) << last.headers;
  EXPECT_TRUE(conn.closedByServer());
}

TEST_F(HttpEndToEnd, BodiesAboveOneMiBAreIncompleteRequests) {
  {
    // Exactly 1 MiB is read whole (and is no JSON object); the connection stays usable.
    Conn conn("127.0.0.1", port_);
    // A body of exactly kMiB spaces is accepted as complete and only then rejected as no JSON
    // object.
    conn.send(post(std::string(kMiB, ' ')));
    EXPECT_EQ(conn.read().body, "malformed JSON");
    conn.send(post(""));
    EXPECT_EQ(conn.read().body, "malformed JSON");
  }
  struct Case {
    const char* name;
    std::string data;
    bool halfClose;
  } cases[] = {
      {"declared length above the limit", post(std::string(kMiB + 1, ' ')), false},
      {"chunked body above the limit",
       "POST /addDynamicMember HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
           [] {
             std::string chunks;
             // Each chunk is 0x40000 bytes (size line "40000" in hex); five make 1,310,720 bytes,
             // above the 1,048,576 limit, before the final zero chunk.
             for (int i = 0; i < 5; ++i) chunks += "40000\r\n" + std::string(0x40000, ' ') + "\r\n";
             return chunks + "0\r\n\r\n";
           }(),
       false},
      {"body cut short",
       post(std::string(100, ' ')).substr(0, post(std::string(100, ' ')).size() - 90), true},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn("127.0.0.1", port_);
    ASSERT_TRUE(conn.ok());
    conn.send(c.data);
    // The cut case declares 100 body bytes but sends only 10, the last 90 dropped; half-closing
    // lets the server see the stream end instead of waiting for the rest.
    if (c.halfClose) ::shutdown(conn.fd(), SHUT_WR);
    Reply r = conn.read();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "incomplete request");
    EXPECT_TRUE(conn.closedByServer()) << "the stream cannot be followed after an unread body";
    // Each incomplete request is logged once, so the n-th matching line is awaited.
    EXPECT_TRUE(service().waitFor(": incomplete request", kWait, ++n));
  }
  // The method is looked at before the body.
  Conn conn("127.0.0.1", port_);
  // The declared length is one byte over the limit.
  conn.send(request("GET", "/addDynamicMember", std::string(kMiB + 1, ' ')));
  EXPECT_EQ(conn.read().status, 405);
}

TEST_F(HttpEndToEnd, MalformedRequestIsAnswered400) {
  Conn conn("127.0.0.1", port_);
  // The Content-Length value is not a number and there is no Host header; the server answers 400
  // and closes the connection.
  conn.send("POST /addDynamicMember HTTP/1.1\r\nContent-Length: x\r\n\r\n");
  EXPECT_EQ(conn.read().status, 400);
  EXPECT_TRUE(conn.closedByServer());
  // The service serves on.
  EXPECT_EQ(httpRequest("127.0.0.1", port_, "GET", "/addDynamicMember").status, 405);
}

TEST(HttpEndToEndListen, PortInUseIsLoggedAndTheServiceRelaysOn) {
  uint16_t port = 0;
  // holder keeps the port bound for the whole test, so the service's own listen on it fails.
  int holder = tcpListen("127.0.0.1", port);
  ASSERT_GE(holder, 0);
  int sink = udpSocket();
  // in is a free UDP port for the relay's receiver; sink gets what the relay's sender forwards.
  uint16_t in = freeUdpPort();
  // A bridge from a UDP receiver on in to a UDP sender aimed at sink, used to show relaying goes
  // on without the HTTP server.
  std::string relay = R"({"topology": "bridge", "members": {
      "in": {"protocol": "udp", "protocolSettings": {"role": "receiver", "host": "127.0.0.1", "port": )" +
                      std::to_string(in) + R"(}, "useAsSource": true},
      "out": {"protocol": "udp", "useAsSink": true, "protocolSettings": {"role": "sender",
              "destinations": [{"host": "127.0.0.1", "port": )" +
                      std::to_string(localPort(sink)) + "}]}}}}";
  HttpService service(hostPort("127.0.0.1", port), {{"relay", relay}});
  // The whole bind error is expected verbatim in the log line.
  std::string line = "HTTP server terminated:  listen tcp 127.0.0.1:" + std::to_string(port) +
                     ": bind: address already in use";
  EXPECT_TRUE(service->waitFor(line)) << service->log().text();
  // The failed listen does not stop start-up: readiness is still logged.
  ASSERT_TRUE(service->waitReady());
  EXPECT_EQ(service->log().count("HTTP server terminated"), 1u);

  // Waiting for the receiver's log line ensures the datagram is not sent before its port is bound.
  ASSERT_TRUE(service->waitFor("Consuming UDP data at 127.0.0.1:" + std::to_string(in)));
  int client = udpSocket();
  sendUdp(client, "127.0.0.1", in, "still relaying");
  EXPECT_EQ(recvUdp(sink), "still relaying");
#ifndef __SANITIZE_THREAD__  // ThreadSanitizer holds a signal back while the main thread waits in
                             // read
  service->signal(SIGTERM);
  // SIGTERM ends the process with exit status 0.
  EXPECT_EQ(service->waitExit(), 0) << service->log().text();
#endif
  ::close(client);
  ::close(sink);
  ::close(holder);
}

TEST(HttpEndToEndListen, MalformedHttpObjectIsFatal) {
  struct Case {
    std::string http;
    std::string message;
  } cases[] = {
      {R"("127.0.0.1:8080")", "http: expected an object, found a string"},
      {R"({"port": 8080})", "host: expected a string, but it is missing"},
      {R"({"host": "127.0.0.1", "port": "8080"})", "port: expected a number, found a string"},
  };
  // Each case is its own process; a malformed http object ends it with status 2 before it is
  // ready, so nothing waits for readiness.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.http);
    HttpService service(c.http);
    EXPECT_EQ(service->waitExit(), 2);
    EXPECT_NE(service->log().text().find(c.message), std::string::npos) << service->log().text();
  }
}

// The port is rounded, then cut to 16 bits.
TEST(HttpEndToEndListen, PortIsRoundedAndCutTo16Bits) {
  uint16_t port = freeTcpPort();
  // With port 40000: "40000.4" rounds to 40000, "39999.5" rounds up to 40000, and 105536 minus
  // 65536 is 40000; port + 65536 is computed in int, so it does not wrap here.
  for (std::string written : {std::to_string(port) + ".4", std::to_string(port - 1) + ".5",
                              std::to_string(port + 65536)}) {
    SCOPED_TRACE(written);
    // The HttpService lives for one iteration and is destroyed before the next one is built on the
    // same port.
    HttpService service(R"({"host": "127.0.0.1", "port": )" + written + "}");
    ASSERT_TRUE(service->waitReady());
    // A 405 answer shows the service listens on port itself.
    EXPECT_EQ(httpRequest("127.0.0.1", port, "GET", "/addDynamicMember").status, 405);
  }
}

TEST(HttpEndToEndListen, IPv6LiteralHostIsListenedOn) {
  if (!ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback here";
  uint16_t port = freeTcpPort();
  HttpService service(hostPort("::1", port));
  ASSERT_TRUE(service->waitReady());
  EXPECT_EQ(httpRequest("::1", port, "GET", "/addDynamicMember").status, 405);
  // The peer address of an IPv6 client is logged in brackets.
  EXPECT_TRUE(service->waitFor("Non-POST request from [::1]:")) << service->log().text();
  EXPECT_EQ(service->log().count("HTTP server terminated"), 0u);
}

TEST(HttpEndToEndListen, EmptyHostListensOnEveryAddress) {
  uint16_t port = freeTcpPort();
  // An empty host is checked on IPv4 loopback and, when present, on IPv6 loopback.
  HttpService service(hostPort("", port));
  ASSERT_TRUE(service->waitReady());
  EXPECT_EQ(httpRequest("127.0.0.1", port, "GET", "/addDynamicMember").status, 405);
  EXPECT_TRUE(service->waitFor("Non-POST request from 127.0.0.1:")) << service->log().text();
  if (ipv6LoopbackAvailable()) {
    EXPECT_EQ(httpRequest("::1", port, "GET", "/addDynamicMember").status, 405);
    EXPECT_TRUE(service->waitFor("Non-POST request from [::1]:")) << service->log().text();
  }
}

// Dynamic members of real namespaces: "dyn" relays what its static UDP receiver gets to its
// dynamic UDP senders; "closed" takes no dynamic members; "strict" takes neither sinks nor sources.
class HttpDynamicMembers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own socket, to which dynamic UDP senders deliver.
    sink_ = udpSocket();
    ASSERT_GE(sink_, 0);
    receiverPort_ = freeUdpPort();
    httpPort_ = freeTcpPort();
    // "dyn" checks expirations every second and admits dynamic sinks only, as UDP senders or TCP
    // clients; no flag allows dynamic sources.
    std::string dyn = R"({"topology": "bridge", "expirationCheckInterval": 1,
        "dynamicMembersAllowed": true, "allowDynamicMemberSinks": true,
        "allowedDynamicProtocolsWithRoles": {"udp": ["sender"], "tcp": ["client"]},
        "members": {"in": {"protocol": "udp", "useAsSource": true,
            "protocolSettings": {"role": "receiver", "host": "127.0.0.1", "port": )" +
                      std::to_string(receiverPort_) + "}}}}";
    // "closed" lacks dynamicMembersAllowed; "strict" allows dynamic members but not sinks.
    service_ = std::make_unique<HttpService>(
        hostPort("127.0.0.1", httpPort_),
        std::map<std::string, std::string>{
            {"dyn", dyn},
            {"closed", R"({"topology": "bridge", "members": {}})"},
            {"strict", R"({"topology": "bridge", "members": {}, "dynamicMembersAllowed": true,
                           "allowedDynamicProtocolsWithRoles": {"udp": ["sender"]}})"}});
    ASSERT_TRUE(service().waitReady());
    // Without this wait a datagram could arrive before the static receiver is bound.
    ASSERT_TRUE(
        service().waitFor("Consuming UDP data at 127.0.0.1:" + std::to_string(receiverPort_)));
  }
  void TearDown() override { ::close(sink_); }

  Service& service() { return **service_; }

  // A UDP sender towards the test's socket, used as a sink.
  std::string sender() const {
    // A member with useAsSink and one destination, the local port of sink_.
    return R"({"protocol": "udp", "useAsSink": true, "protocolSettings": {"role": "sender",
        "destinations": [{"host": "127.0.0.1", "port": )" +
           std::to_string(localPort(sink_)) + "}]}}";
  }
  std::string member(const std::string& identifier, const std::string& expiration,
                     const std::string& details, const std::string& ns = "dyn") const {
    // expiration and details go in as raw JSON, so cases can pass null, fractions or unusual
    // details.
    return R"({"namespace": ")" + ns + R"(", "identifier": ")" + identifier +
           R"(", "expiration": )" + expiration + R"(, "details": )" + details + "}";
  }
  HttpReply postMember(const std::string& body) {
    return httpRequest("127.0.0.1", httpPort_, "POST", "/addDynamicMember", body);
  }

  int sink_ = -1;
  uint16_t receiverPort_ = 0;
  uint16_t httpPort_ = 0;
  std::unique_ptr<HttpService> service_;
};

TEST_F(HttpDynamicMembers, PolicyAnswers) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"empty body", "", 500, "malformed JSON"},
      {"invalid JSON", "{\"namespace\": \"dyn\",", 500, "malformed JSON"},
      {"unknown namespace", member("m", "60", sender(), "nowhere"), 500,
       "undefined Namespace: nowhere"},
      {"dynamic members not allowed", member("m", "60", sender(), "closed"), 500,
       "Namespace closed does not support dynamic members"},
      {"sinks not allowed", member("m", "60", sender(), "strict"), 500,
       "Namespace strict does not support dynamic sinks"},
      {"sources not allowed", member("m", "60", R"({"protocol": "udp", "useAsSource": true})"), 500,
       "Namespace dyn does not support dynamic sources"},
      {"protocol not allowed", member("m", "60", R"({"protocol": "pty", "protocolSettings": {}})"),
       500, "Namespace dyn does not support the protocol pty"},
      {"role not allowed",
       member("m", "60", R"({"protocol": "tcp", "protocolSettings": {"role": "server"}})"), 500,
       "Namespace dyn does not support the role server for protocol tcp"},
      {"udp receiver not allowed",
       member("m", "60",
              R"({"protocol": "udp", "protocolSettings": {"role": "receiver", "port": 1}})"),
       500, "Namespace dyn does not support the role receiver for protocol udp"},
      {"expiration 0.4", member("m", "0.4", sender()), 500,
       "Dynamic members must specify an expiration timeout"},
      {"expiration 3600.5", member("m", "3600.5", sender()), 500,
       "Dynamic members must specify an expiration timeout less than 3600"},
      {"expiration missing", member("m", "null", sender()), 500,
       "expiration: expected a number, but it is missing"},
      {"endpoint cannot be built",
       member("b", "60",
              R"({"protocol": "udp", "protocolSettings": {"role": "sender", "destinations": []}})"),
       500,
       "Unable to add member b to namespace dyn: no destinations specified for outbound UDP "
       "traffic"},
      {"both roles false",
       member("b", "60",
              R"({"protocol": "udp", "protocolSettings": {"role": "sender",
                  "destinations": [{"host": "127.0.0.1", "port": 9}]}})"),
       500,
       "Unable to add member b to namespace dyn: udp protocol-instance is neither a source nor a "
       "sink"},
      {"role missing: raised by the settings reader",
       member("r", "60", R"({"protocol": "udp", "protocolSettings": {}})"), 500,
       "role: expected a string, but it is missing"},
      {"expiration 0.5", member("e1", "0.5", sender()), 204, ""},
      {"expiration 3600", member("e2", "3600", sender()), 204, ""},
      {"expiration 3600.4", member("e3", "3600.4", sender()), 204, ""},
  };
  // The cases run in order against one service; each accepted case uses a fresh identifier, so
  // each is a new member.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = postMember(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    // For every refusal the same text is both the body and the end of an exception log line.
    if (c.status == 500) {
      EXPECT_TRUE(
          service().waitFor("Unhandled exception while serving HTTP request from 127.0.0.1:"));
      EXPECT_TRUE(service().waitFor(": " + c.answer));
    }
  }
  // 0.5 is rounded to 1 second and 3600.4 to 3600, which passes; 3600.5 rounds to 3601 and 0.4 to
  // 0, both refused above.
  EXPECT_TRUE(service().waitFor("Dynamic member e1 has been renewed for 1 seconds"));
  EXPECT_TRUE(service().waitFor("Dynamic member e2 has been renewed for 3600 seconds"));
  EXPECT_TRUE(service().waitFor("Dynamic member e3 has been renewed for 3600 seconds"));
  // The b and r cases fail before the member is added, so no Added line appears for them.
  EXPECT_EQ(service().log().count("Added member b "), 0u);
  EXPECT_EQ(service().log().count("Added member r "), 0u);
}

TEST_F(HttpDynamicMembers, SameIdentifierTwiceAddsOnceAndRenewsTwice) {
  HttpReply first = postMember(member("v", "600", sender()));
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(first.body, "");
  ASSERT_TRUE(service().waitFor("Dynamic member v has been renewed for 600 seconds"));
  // indexOf gives -1 for a missing line, which fails the ordering check.
  int configuring = service().log().indexOf("Configuring member v for namespace dyn...");
  int added = service().log().indexOf("Added member v to namespace dyn");
  int renewed = service().log().indexOf("Dynamic member v has been renewed for 600 seconds");
  EXPECT_TRUE(configuring >= 0 && configuring < added && added < renewed) << service().log().text();

  // Other details on a renewal change nothing but the deadline.
  HttpReply second = postMember(
      member("v", "900", R"({"protocol": "udp", "protocolSettings": {"role": "sender"}})"));
  // The details differ from the first request, yet the answer is 204 because the existing
  // identifier is only renewed.
  EXPECT_EQ(second.status, 204);
  ASSERT_TRUE(service().waitFor("Dynamic member v has been renewed for 900 seconds"));
  // Configuring is logged on each request, adding only on the first.
  EXPECT_EQ(service().log().count("Configuring member v for namespace dyn..."), 2u);
  EXPECT_EQ(service().log().count("Added member v to namespace dyn"), 1u);
  EXPECT_EQ(service().log().count("Adding node v to bridge dyn"), 1u);
}

TEST_F(HttpDynamicMembers, DynamicSenderReceivesUntilItExpires) {
  ASSERT_EQ(postMember(member("viewer", "3600", sender())).status, 204);
  int client = udpSocket();
  // Data reaches sink_ through the static receiver and the dynamic sender.
  sendUdp(client, "127.0.0.1", receiverPort_, "first");
  EXPECT_EQ(recvUdp(sink_), "first");

  // A renewal with a short expiration brings the deadline forward; the scans remove the member.
  ASSERT_EQ(postMember(member("viewer", "1", sender())).status, 204);
  // With expirationCheckInterval 1, a scan notices the one-second deadline within about a second.
  ASSERT_TRUE(service().waitFor("Dynamic member viewer in namespace dyn has expired"));
  ASSERT_TRUE(service().waitFor("Removed node viewer from bridge dyn"));
  sendUdp(client, "127.0.0.1", receiverPort_, "after expiry");
  // 1.5 seconds with no datagram shows the removed sender no longer forwards.
  EXPECT_TRUE(quietFor(sink_, std::chrono::milliseconds(1500)));

  // The identifier can be added again afterwards, with a new endpoint.
  ASSERT_EQ(postMember(member("viewer", "3600", sender())).status, 204);
  // A second Added line shows a new member, not a renewal of the old one.
  EXPECT_TRUE(service().waitFor("Added member viewer to namespace dyn", kWait, 2));
  sendUdp(client, "127.0.0.1", receiverPort_, "again");
  EXPECT_EQ(recvUdp(sink_), "again");
  ::close(client);
}

TEST_F(HttpDynamicMembers, DeeplyNestedFlagIsRefused) {
  // 100,000 nested arrays as the value of useAsSink.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  HttpReply r = postMember(R"({"namespace": "dyn", "details": {"useAsSink": )" + deep + "}}");
  EXPECT_EQ(r.status, 500);
  // The nesting is refused as malformed JSON.
  EXPECT_EQ(r.body, "malformed JSON");
  // The follow-up 405 shows the service still answers after the deep input.
  EXPECT_EQ(httpRequest("127.0.0.1", httpPort_, "GET", "/addDynamicMember").status, 405);
}

}  // namespace
