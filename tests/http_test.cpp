// The control API's handler and router, in process, against namespaces that record what they
// are asked to do.
#include "route/http.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

using namespace chanweave;
using testing_support::LogCapture;

namespace {

// Records every SetMember; answers with a set error, or builds the endpoint through the factory,
// or raises what a settings reader could raise.
class FakeNamespace : public Namespace {
 public:
  // Arguments of one SetMember call. The factory is not kept, so a case can check only the name,
  // the two role flags and the expiration that the handler passed on.
  struct Call {
    std::string name;
    bool useAsSink;
    bool useAsSource;
    int64_t expiration;
  };
  // How SetMember answers. Succeed returns an empty Error. Fail returns Error(failure). Raise
  // throws ConfigFailure(failure). CallFactory runs the factory, returns its error unchanged, or
  // closes the built endpoint and returns empty.
  enum class Mode { Succeed, Fail, CallFactory, Raise };

  // mode and failure are plain public fields. A case sets both before posting, and they stay in
  // force for every later request to this namespace within the test.
  Mode mode = Mode::Succeed;
  std::string failure;

  void RemoveMember(const std::string&) override {}
  // The call is recorded before mode is consulted, so Fail, Raise and CallFactory requests are
  // counted too.
  Error SetMember(const std::string& name, const MemberFactory& factory, bool useAsSink,
                  bool useAsSource, int64_t expiration) override {
    {
      // Only the push is locked; calls() takes the same mutex to copy the vector.
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({name, useAsSink, useAsSource, expiration});
    }
    switch (mode) {
      case Mode::Succeed:
        return {};
      case Mode::Fail:
        return Error(failure);
      case Mode::Raise:
        throw ConfigFailure(failure);
      // The endpoint built by the factory is closed at once because nothing keeps it. A factory
      // error, such as "unsupported protocol: ftp", goes back to the handler as it is, and the
      // handler wraps it.
      case Mode::CallFactory: {
        Result<ProtocolPtr> built = factory();
        if (built.err) return built.err;
        built.value->Close();
        return {};
      }
    }
    // The switch covers every enumerator but has no default, so the language still needs a return
    // after it.
    return {};
  }
  void stop() override {}

  // Returns a copy taken under the lock, so a test can inspect it while the handler keeps running.
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// The handler uses this only in its log lines, which the tests compare.
const std::string kClient = "192.0.2.7:40123";

// A request that passes every check of the namespace "open"; cases patch it (null removes a key).
const Json kValidRequest = Json::parse(R"({
  "namespace": "open", "identifier": "m1", "expiration": 30,
  "details": {"protocol": "udp", "protocolSettings": {"role": "sender"}, "useAsSink": true}
})");

// merge_patch deletes keys whose patch value is null, merges nested objects, and replaces other
// values. For example, {"details": {"protocol": null}} drops only protocol and keeps
// protocolSettings and useAsSink.
std::string patched(const std::string& patch) {
  Json request = kValidRequest;
  request.merge_patch(Json::parse(patch));
  return request.dump();
}

// Each test gets fresh namespaces and a fresh index from SetUp, so recorded calls never carry over
// between tests.
class HttpHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    open_ = std::make_shared<FakeNamespace>();
    closed_ = std::make_shared<FakeNamespace>();
    strict_ = std::make_shared<FakeNamespace>();
    // Allowed roles per protocol. An empty list accepts only an absent or null role: "serial" with
    // role "x" is refused, with role null it is accepted. "tcp" with no role also passes. "ftp"
    // passes the policy and fails only later, in the factory.
    ProtocolRoles roles{
        {"udp", {"sender", "receiver"}}, {"tcp", {"client"}}, {"serial", {}}, {"ftp", {}}};
    // open allows dynamic members up to 3600 seconds, as sinks and as sources. closed allows no
    // dynamic members. strict allows them up to 10 seconds, but neither as sinks nor as sources.
    index_.setNamespace(open_, "open", true, 3600, roles, true, true);
    index_.setNamespace(closed_, "closed", false, 3600, roles, true, true);
    index_.setNamespace(strict_, "strict", true, 10, roles, false, false);
  }

  // std::nullopt stands for a body that could not be read, and the handler answers it with
  // "incomplete request".
  HttpAnswer post(const std::optional<std::string>& body) {
    return httpAddDynamicMember("POST", body, kClient, index_);
  }

  NamespaceIndex index_;
  std::shared_ptr<FakeNamespace> open_, closed_, strict_;
};

// The method must equal "POST" exactly, so "post" and "Post" are refused like the rest. Each
// refusal gives 405, an empty body and one log line, and the loop still runs after a refusal.
TEST_F(HttpHandlerTest, AnyMethodButPostIsRefusedWithoutBody) {
  for (const char* method : {"GET", "HEAD", "post", "Post", "PUT", "DELETE", "FROB", ""}) {
    SCOPED_TRACE(method);
    LogCapture log;
    HttpAnswer answer = httpAddDynamicMember(method, kValidRequest.dump(), kClient, index_);
    EXPECT_EQ(answer.status, 405u);
    EXPECT_EQ(answer.body, "");
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_EQ(testing_support::message(log.lines()[0]), "Non-POST request from " + kClient);
  }
  EXPECT_TRUE(open_->calls().empty());
}

// With GET and no body the answer is 405, not the 500 "incomplete request", so the method is
// checked before the body is read.
TEST_F(HttpHandlerTest, MethodIsCheckedBeforeTheBody) {
  LogCapture log;
  EXPECT_EQ(httpAddDynamicMember("GET", std::nullopt, kClient, index_).status, 405u);
  EXPECT_EQ(log.count("Unhandled exception"), 0u);
}

// expected is both the answer body and the tail of the single log line.
struct RefusalCase {
  const char* name;
  std::optional<std::string> body;
  std::string expected;
};

// Every failure before SetMember: 500, the message as body, one log line, no member set.
TEST_F(HttpHandlerTest, RefusalsBeforeSetMember) {
  // The order of checks shows in the cases. The JSON "null" parses, but other non-objects are
  // "malformed JSON". A bare {"namespace": "closed"} fails on dynamic members before details. With
  // both flags, strict reports sinks first. A pty request with no settings fails on protocol
  // before settings. Expiration appears rounded: 0.4 becomes 0 and has no timeout, 3600.5 becomes
  // 3601, above 3600. Identifier checks come last.
  const RefusalCase cases[] = {
      {"unreadable body", std::nullopt, "incomplete request"},
      {"empty body", "", "malformed JSON"},
      {"invalid JSON", "{\"namespace\": ", "malformed JSON"},
      {"trailing data", "{} {}", "malformed JSON"},
      {"top-level array", "[{\"namespace\": \"open\"}]", "malformed JSON"},
      {"top-level text", "\"open\"", "malformed JSON"},
      {"top-level number", "5", "malformed JSON"},
      {"null body", "null", "namespace: expected a string, but it is missing"},
      {"namespace a number", patched(R"({"namespace": 5})"),
       "namespace: expected a string, found a number"},
      {"unknown namespace", patched(R"({"namespace": "nowhere"})"), "undefined Namespace: nowhere"},
      {"namespace in other case", patched(R"({"namespace": "Open"})"), "undefined Namespace: Open"},
      {"dynamic members not allowed", R"({"namespace": "closed"})",
       "Namespace closed does not support dynamic members"},
      {"details missing", patched(R"({"details": null})"),
       "details: expected an object, but it is missing"},
      {"details an array", patched(R"({"details": []})"),
       "details: expected an object, found an array"},
      {"sink flag a text", patched(R"({"details": {"useAsSink": "true"}})"),
       "Supplied boolean value 'true' was not a bool"},
      {"source flag a number", patched(R"({"details": {"useAsSource": 1}})"),
       "Supplied boolean value '1' was not a bool"},
      {"sinks not allowed",
       R"({"namespace": "strict", "details": {"useAsSink": true, "useAsSource": true}})",
       "Namespace strict does not support dynamic sinks"},
      {"sources not allowed", R"({"namespace": "strict", "details": {"useAsSource": true}})",
       "Namespace strict does not support dynamic sources"},
      {"protocol missing", patched(R"({"details": {"protocol": null}})"),
       "protocol: expected a string, but it is missing"},
      {"protocol not allowed",
       patched(R"({"details": {"protocol": "pty", "protocolSettings": null}})"),
       "Namespace open does not support the protocol pty"},
      {"protocol in other case", patched(R"({"details": {"protocol": "UDP"}})"),
       "Namespace open does not support the protocol UDP"},
      {"settings missing", patched(R"({"details": {"protocolSettings": null}})"),
       "protocolSettings: expected an object, but it is missing"},
      {"role a number", patched(R"({"details": {"protocolSettings": {"role": 5}}})"),
       "role: expected a string, found a number"},
      {"tcp as server",
       patched(R"({"details": {"protocol": "tcp", "protocolSettings": {"role": "server"}}})"),
       "Namespace open does not support the role server for protocol tcp"},
      {"serial with a role",
       patched(R"({"details": {"protocol": "serial", "protocolSettings": {"role": "x"}}})"),
       "Namespace open does not support the role x for protocol serial"},
      {"expiration 0.4", patched(R"({"expiration": 0.4})"),
       "Dynamic members must specify an expiration timeout"},
      {"expiration negative", patched(R"({"expiration": -30})"),
       "Dynamic members must specify an expiration timeout"},
      {"expiration 3600.5", patched(R"({"expiration": 3600.5})"),
       "Dynamic members must specify an expiration timeout less than 3600"},
      {"expiration huge", patched(R"({"expiration": 1e300})"),
       "Dynamic members must specify an expiration timeout less than 3600"},
      {"expiration above a small maximum", R"({"namespace": "strict", "expiration": 11,
         "details": {"protocol": "udp", "protocolSettings": {}}})",
       "Dynamic members must specify an expiration timeout less than 10"},
      {"expiration missing", patched(R"({"expiration": null})"),
       "expiration: expected a number, but it is missing"},
      {"expiration a text", patched(R"({"expiration": "30"})"),
       "expiration: expected a number, found a string"},
      {"identifier missing", patched(R"({"identifier": null})"),
       "identifier: expected a string, but it is missing"},
      {"identifier a number", patched(R"({"identifier": 1})"),
       "identifier: expected a string, found a number"},
  };
  // A new LogCapture per case makes the count of one line apply to this request alone.
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    HttpAnswer answer = post(c.body);
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, c.expected);
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    // The logged line is a fixed prefix, the client, and the same text as the body.
    EXPECT_EQ(testing_support::message(log.lines()[0]),
              "Unhandled exception while serving HTTP request from " + kClient + ": " + c.expected);
  }
  // No refusal reached any namespace.
  EXPECT_TRUE(open_->calls().empty());
  EXPECT_TRUE(closed_->calls().empty());
  EXPECT_TRUE(strict_->calls().empty());
}

// What SetMember should receive for one accepted body.
struct AcceptCase {
  const char* name;
  std::string body;
  std::string identifier;
  bool useAsSink;
  bool useAsSource;
  int64_t expiration;
};

// Requests that pass the policy reach SetMember with what they asked for, and get 204.
TEST_F(HttpHandlerTest, AcceptedRequestsReachSetMember) {
  // An accepted request may omit a flag (null counts as false), give a null role, use an empty
  // identifier, or carry unknown keys. Expiration 0.5 arrives as 1 and 3600.4 as 3600, consistent
  // with rounding to the nearest second.
  const AcceptCase cases[] = {
      {"udp sender", kValidRequest.dump(), "m1", true, false, 30},
      {"tcp as client",
       patched(R"({"details": {"protocol": "tcp", "protocolSettings": {"role": "client"}}})"), "m1",
       true, false, 30},
      {"tcp without role",
       patched(R"({"details": {"protocol": "tcp", "protocolSettings": {"role": null}}})"), "m1",
       true, false, 30},
      {"role null counts as absent",
       patched(R"({"details": {"protocol": "serial", "protocolSettings": {"role": null}}})"), "m1",
       true, false, 30},
      {"serial without role",
       patched(
           R"({"details": {"protocol": "serial", "protocolSettings": {"role": null, "path": "/x"}}})"),
       "m1", true, false, 30},
      {"both roles false", patched(R"({"details": {"useAsSink": false, "useAsSource": false}})"),
       "m1", false, false, 30},
      {"source only", patched(R"({"details": {"useAsSink": null, "useAsSource": true}})"), "m1",
       false, true, 30},
      {"expiration 0.5 is 1", patched(R"({"expiration": 0.5})"), "m1", true, false, 1},
      {"expiration 3600", patched(R"({"expiration": 3600})"), "m1", true, false, 3600},
      {"expiration 3600.4", patched(R"({"expiration": 3600.4})"), "m1", true, false, 3600},
      {"empty identifier", patched(R"({"identifier": ""})"), "", true, false, 30},
      {"other keys ignored", patched(R"({"extra": [1, 2], "details": {"more": {}}})"), "m1", true,
       false, 30},
  };
  // open_ lives through the whole loop, so its calls accumulate. After case k there must be
  // exactly k, which means each request added one call.
  size_t n = 0;
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    HttpAnswer answer = post(c.body);
    EXPECT_EQ(answer.status, 204u);
    EXPECT_EQ(answer.body, "");
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_EQ(testing_support::message(log.lines()[0]),
              "Configuring member " + c.identifier + " for namespace open...");
    auto calls = open_->calls();
    ASSERT_EQ(calls.size(), ++n);
    EXPECT_EQ(calls.back().name, c.identifier);
    EXPECT_EQ(calls.back().useAsSink, c.useAsSink);
    EXPECT_EQ(calls.back().useAsSource, c.useAsSource);
    EXPECT_EQ(calls.back().expiration, c.expiration);
  }
}

// The namespace mode and failure text for one case, with the body to post and the answer expected.
struct SetMemberCase {
  const char* name;
  FakeNamespace::Mode mode;
  std::string failure;
  std::string body;
  std::string expected;
};

// Failures inside SetMember: an error is wrapped with the member and namespace, a raised
// configuration failure comes back as it is.
TEST_F(HttpHandlerTest, SetMemberFailures) {
  // A returned Error is prefixed with "Unable to add member <id> to namespace <ns>: ". A thrown
  // ConfigFailure reaches the body unwrapped. The ftp case gets its error from the factory the
  // handler built from details.
  const SetMemberCase cases[] = {
      {"error of the roles", FakeNamespace::Mode::Fail,
       "udp protocol-instance is neither a source nor a sink",
       patched(R"({"details": {"useAsSink": false}})"),
       "Unable to add member m1 to namespace open: udp protocol-instance is neither a source nor a "
       "sink"},
      {"raised by the settings reader", FakeNamespace::Mode::Raise,
       "role: expected a string, but it is missing",
       patched(R"({"details": {"protocol": "tcp", "protocolSettings": {"role": null}}})"),
       "role: expected a string, but it is missing"},
      {"the factory builds from the details", FakeNamespace::Mode::CallFactory, "",
       patched(
           R"({"identifier": "f", "details": {"protocol": "ftp", "protocolSettings": {"role": null}}})"),
       "Unable to add member f to namespace open: unsupported protocol: ftp"},
  };
  for (const SetMemberCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fields are set on every case because mode persists from the previous case.
    open_->mode = c.mode;
    open_->failure = c.failure;
    LogCapture log;
    HttpAnswer answer = post(c.body);
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, c.expected);
    // "Configuring member" is logged before SetMember runs, and the exception line comes after it,
    // so there are two lines.
    ASSERT_EQ(log.lines().size(), 2u) << log.text();
    EXPECT_NE(log.lines()[0].find("Configuring member "), std::string::npos);
    EXPECT_EQ(testing_support::message(log.lines()[1]),
              "Unhandled exception while serving HTTP request from " + kClient + ": " + c.expected);
  }
}

// A flag holding a deeply nested value would be printed level by level in its message; such a
// body is refused before anything reads it.
TEST_F(HttpHandlerTest, DeeplyNestedBodyIsRefusedNotFollowed) {
  // 200000 opening brackets then 200000 closing ones. The parser refuses this depth as malformed
  // JSON before the flag check could print it.
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  std::string body = R"({"namespace": "open", "details": {"useAsSink": )" + deep + "}}";
  HttpAnswer answer = post(body);
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, "malformed JSON");

  // Ordinary nesting is still read, and a wrongly typed flag's message shows its value.
  std::string shallow = std::string(20, '[') + std::string(20, ']');
  // Twenty levels are parsed, and the flag message shows the value as compact JSON, identical to
  // the input text.
  answer = post(R"({"namespace": "open", "details": {"useAsSink": )" + shallow + "}}");
  EXPECT_EQ(answer.body, "Supplied boolean value '" + shallow + "' was not a bool");
}

// Matching uses the path before '?' and is exact and case-sensitive. "/a/", "/A", "/ab" and "a"
// miss and get 404 without calling any handler.
TEST(HttpRouter, ExactPathsOthersAnswer404) {
  HttpRouter router;
  // The handler echoes the method, so a 200 shows that it, not a default, answered.
  router.handle("/a", [](const HttpRequest& r) { return HttpAnswer{200, std::string(r.method)}; });
  std::optional<std::string> body = "";
  std::string client = "127.0.0.1:1";
  struct Case {
    const char* target;
    unsigned status;
  } cases[] = {{"/a", 200}, {"/a?x=1&y", 200}, {"/a/", 404}, {"/A", 404},
               {"/", 404},  {"/ab", 404},      {"a", 404}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(router.serve({"GET", c.target, body, client}).status, c.status);
  }
  // Registering "/a" again replaces the first handler instead of adding a second.
  router.handle("/a", [](const HttpRequest&) { return HttpAnswer{201, ""}; });
  EXPECT_EQ(router.serve({"GET", "/a", body, client}).status, 201u)
      << "a later registration replaces";
}

// ServeHttp registers "/addDynamicMember" on the process-wide router even when the http key is
// absent or null. A POST with an empty body then reaches the real handler and gets "malformed
// JSON".
TEST(HttpServe, RegistersTheHandlerEvenWithoutListener) {
  // static because the handler registered on the router holds a reference to the index after this
  // test returns.
  static NamespaceIndex index;  // the process-wide router keeps referring to it
  LogCapture log;
  ServeHttp(Json::parse(R"({"namespaces": {}})"), index);  // returns at once: no `http`
  ServeHttp(Json::parse(R"({"namespaces": {}, "http": null})"), index);
  EXPECT_TRUE(log.lines().empty()) << log.text();
  std::optional<std::string> body = "";
  std::string client = "127.0.0.1:1";
  EXPECT_EQ(httpRouter().serve({"GET", "/addDynamicMember", body, client}).status, 405u);
  EXPECT_EQ(httpRouter().serve({"POST", "/addDynamicMember", body, client}).body, "malformed JSON");
}

// A malformed http value makes ServeHttp throw ConfigFailure. Each member's type is checked in
// turn: host before port.
TEST(HttpServe, MalformedHttpObjectRaises) {
  struct Case {
    const char* http;
    const char* message;
  } cases[] = {
      {R"("127.0.0.1:80")", "http: expected an object, found a string"},
      {"[]", "http: expected an object, found an array"},
      {R"({"port": 80})", "host: expected a string, but it is missing"},
      {R"({"host": 1, "port": 80})", "host: expected a string, found a number"},
      {R"({"host": "127.0.0.1"})", "port: expected a number, but it is missing"},
      {R"({"host": "127.0.0.1", "port": "80"})", "port: expected a number, found a string"},
  };
  // static for the same reason as above: the router may keep referring to the index.
  static NamespaceIndex index;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.http);
    Json document = Json::parse(std::string(R"({"namespaces": {}, "http": )") + c.http + "}");
    try {
      ServeHttp(document, index);
      ADD_FAILURE() << "no failure raised";
    } catch (const ConfigFailure& failure) {
      EXPECT_EQ(std::string(failure.what()), c.message);
    }
  }
}

// A host containing ':' is put in brackets, including a zone suffix such as "%lo". Other hosts,
// even an empty one, are joined to the port as they are, so "" gives ":8080".
TEST(HttpServe, ListeningAddressBracketsIPv6) {
  struct Case {
    const char* host;
    uint16_t port;
    const char* address;
  } cases[] = {
      {"127.0.0.1", 8080, "127.0.0.1:8080"},
      {"localhost", 80, "localhost:80"},
      {"", 8080, ":8080"},
      {"::1", 8080, "[::1]:8080"},
      {"::", 1, "[::]:1"},
      {"fe80::1%lo", 9, "[fe80::1%lo]:9"},
  };
  for (const Case& c : cases) EXPECT_EQ(httpListenAddress(c.host, c.port), c.address);
}

// A listen failure does not throw. ServeHttp logs one "HTTP server terminated:" line with the
// listener's error and returns.
TEST(HttpServe, UnresolvableHostTerminatesTheServer) {
  static NamespaceIndex index;
  LogCapture log;
  ServeHttp(Json::parse(R"({"namespaces": {}, "http": {"host": "a]b", "port": 1}})"), index);
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_EQ(
      testing_support::message(log.lines()[0]),
      "HTTP server terminated:  listen tcp a]b:1: address a]b:1: unexpected bracket in address");
}

}  // namespace
