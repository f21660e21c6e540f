// Fuzz target: a member entry through the member factory's core and the five settings readers,
// with the endpoint constructors stood in (fakes.cpp). Checks that whatever reaches a
// constructor obeys the readers' own rules.
#include <string>

#include "fakes.hpp"
#include "route/setup.hpp"

using namespace chanweave;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // With exceptions off, malformed input yields a discarded value; only objects go on to the
  // factory.
  Json entry = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (entry.is_discarded() || !entry.is_object()) return 0;
  fuzzing::reset();
  Result<ProtocolPtr> made;
  bool raised = false;
  try {
    made = protocolInstanceFromConfig(entry);
  } catch (const ConfigFailure&) {
    raised = true;
  }
  const auto& calls = fuzzing::calls();
  // A reader may reject an entry before building, but never builds two endpoints.
  FUZZ_CHECK(calls.size() <= 1, "{} constructors for one entry", calls.size());
  if (raised) {
    // A ConfigFailure must come before any constructor call, so a raise never leaves an endpoint
    // half made.
    FUZZ_CHECK(calls.empty(), "a constructor ran before a raise");
    return 0;
  }
  FUZZ_CHECK(static_cast<bool>(made.err) != static_cast<bool>(made.value),
             "error and endpoint together, or neither");
  if (!calls.empty()) {
    const fuzzing::ConstructorCall& c = calls.front();
    const Json& settings = entry["protocolSettings"];
    if (c.kind == "tcp client") FUZZ_CHECK(c.port != 0 && !c.host.empty(), "client to nowhere");
    if (c.kind == "tcp server" || c.kind == "udp receiver") FUZZ_CHECK(c.port != 0, "port 0");
    if (c.kind == "udp sender") FUZZ_CHECK(!c.destinations.empty(), "no destinations");
    if (c.kind != "udp sender" && c.kind != "udp receiver") {
      // The udp wrappers record no readBufferSize, so their records keep 0 and are skipped. Every
      // other kind must pass through the field's integer value, or 0 when absent.
      FUZZ_CHECK(c.readBufferSize == jsonFloat64ToInt(jsonField(settings, "readBufferSize"), 0),
                 "readBufferSize changed on the way: {}", c.readBufferSize);
    }
    if (c.kind == "serial") {
      FUZZ_CHECK(c.mode.stopBits == SerialStopBits::One || settings.contains("stopBits"),
                 "stop bits from nowhere");
    }
  } else if (!made.err) {
    // Success with no recorded call would mean an endpoint appeared without going through any
    // constructor wrapper.
    FUZZ_CHECK(false, "an endpoint without a constructor");
  }
  // Only the Unix stream client can come back real, and it is closed so it does not outlive the
  // input.
  if (made.value) made.value->Close();
  return 0;
}
