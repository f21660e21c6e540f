// Fuzz target: the control API's request handling, body bytes in and status and body out,
// against an index of recording namespaces. The first byte picks the method.
#include <map>
#include <string>

#include "fakes.hpp"
#include "route/http.hpp"
#include "route/setup.hpp"

using namespace chanweave;

namespace {

// Records what the handler asks of a namespace; builds the endpoint like a real namespace does
// for a new name (through the member factory) and closes it at once.
class RecordingNamespace : public Namespace {
 public:
  // Removals are ignored; the members map grows only through SetMember and is trimmed at the end
  // of each input.
  void RemoveMember(const std::string&) override {}
  // Calls the factory only for a name not seen before and passes its error back to the handler.
  // Every call counts in setCalls, including repeats of a known name that skip the factory.
  Error SetMember(const std::string& name, const MemberFactory& factory, bool, bool,
                  int64_t expiration) override {
    ++setCalls;
    // Stored before the factory runs, so a failed build still leaves its expiration for the narrow
    // check.
    lastExpiration = expiration;
    if (members.count(name) == 0) {
      Result<ProtocolPtr> made = factory();
      if (made.err) return made.err;
      // Closed at once so no endpoint made by the factory stays open between inputs.
      made.value->Close();
      members[name] = expiration;
    }
    return {};
  }
  void stop() override {}

  int setCalls = 0;
  int64_t lastExpiration = 0;
  std::map<std::string, int64_t> members;
};

struct Fixture {
  // Three namespaces: open takes all roles with limit 3600, narrow takes only unix:stream client
  // with limit 10, and closed has the third argument false, which the check below treats as
  // refusing dynamic members.
  Fixture() {
    ProtocolRoles all = {{"tcp", {"client", "server"}},
                         {"udp", {"sender", "receiver"}},
                         {"unix:stream", {"client", "server"}},
                         {"serial", {}},
                         {"pty", {}}};
    index.setNamespace(open, "open", true, 3600, all, true, true);
    index.setNamespace(narrow, "narrow", true, 10, {{"unix:stream", {"client"}}}, false, true);
    index.setNamespace(closed, "closed", false, 3600, all, true, true);
  }
  std::shared_ptr<RecordingNamespace> open = std::make_shared<RecordingNamespace>();
  std::shared_ptr<RecordingNamespace> narrow = std::make_shared<RecordingNamespace>();
  std::shared_ptr<RecordingNamespace> closed = std::make_shared<RecordingNamespace>();
  NamespaceIndex index;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and never deleted, so the namespaces and their members persist across inputs.
  static Fixture* fixture = new Fixture;
  if (size < 1) return 0;
  static const char* const kMethods[] = {"POST", "GET", "post", "PUT", "HEAD", ""};
  // Six entries, so data[0] % 6 picks the method: 0 → POST, 1 → GET, 6 → POST. Lowercase "post"
  // must also be refused.
  std::string_view method = kMethods[data[0] % std::size(kMethods)];
  std::optional<std::string> body;
  // Bytes 250–255 give no body: 252 % 6 = 0 is the only way to send a POST without one, and 250
  // gives HEAD.
  if (data[0] < 250) body.emplace(reinterpret_cast<const char*>(data + 1), size - 1);
  fuzzing::reset();
  int before = fixture->open->setCalls + fixture->narrow->setCalls + fixture->closed->setCalls;
  int64_t narrowBefore = fixture->narrow->setCalls;

  HttpAnswer answer = httpAddDynamicMember(method, body, "127.0.0.1:1", fixture->index);

  int after = fixture->open->setCalls + fixture->narrow->setCalls + fixture->closed->setCalls;
  FUZZ_CHECK(fixture->closed->setCalls == 0, "a namespace without dynamic members was set");
  FUZZ_CHECK(after - before <= 1, "{} SetMember calls for one request", after - before);
  // Any method other than exact "POST" must get 405, an empty body and no SetMember call.
  if (method != "POST") {
    FUZZ_CHECK(answer.status == 405 && answer.body.empty(), "{} got {}", method, answer.status);
    FUZZ_CHECK(after == before, "SetMember on a refused method");
  } else if (answer.status == 204) {
    FUZZ_CHECK(after == before + 1 && answer.body.empty(), "204 without a member");
  } else {
    FUZZ_CHECK(answer.status == 500 && !answer.body.empty(), "status {} body '{}'", answer.status,
               answer.body);
  }
  if (fixture->narrow->setCalls != narrowBefore) {
    // Only checked when narrow was asked to set a member; the expiration must fall within 1..10.
    FUZZ_CHECK(fixture->narrow->lastExpiration >= 1 && fixture->narrow->lastExpiration <= 10,
               "expiration {} past the namespace's limit", fixture->narrow->lastExpiration);
  }
  // Keep the recorded members bounded across a long run.
  if (fixture->open->members.size() > 1000) fixture->open->members.clear();
  // Repeated names leave the map unchanged, but distinct names would grow it without bound across
  // a run.
  if (fixture->narrow->members.size() > 1000) fixture->narrow->members.clear();
  return 0;
}
