/*
 * Builds a UDP sender or receiver endpoint. A sender needs at least one destination, each an
 * object with a string host and a numeric port; its local host and port are optional and passed on
 * as given. A receiver needs a nonzero port.
 */
#include <cmath>
#include <limits>

#include "protocols/udp.hpp"
#include "route/setup.hpp"

namespace chanweave {
namespace {

// A destination's port: truncated toward zero (not rounded), then its low 16 bits.
uint16_t destinationPort(double value) {
  // For example, 65536.9 truncates to 65536, whose low 16 bits are 0, and -1.5 truncates to -1,
  // giving 65535.
  double t = std::trunc(value);
  int64_t i;
  // Values at or beyond the int64 range are clamped before the cast. The literal rounds to 2^63 as
  // a double, so 2^63 itself takes this branch.
  if (t >= 9223372036854775807.0) {
    i = std::numeric_limits<int64_t>::max();
  } else if (t <= -9223372036854775808.0) {
    i = std::numeric_limits<int64_t>::min();
  } else {
    i = static_cast<int64_t>(t);
  }
  return static_cast<uint16_t>(i);
}

}  // namespace

Result<ProtocolPtr> protocolInstanceFromConfigUDP(const Json& settings) {
  // A host of another type counts as empty, without a message.
  const Json* hostValue = jsonField(settings, "host");
  std::string host =
      hostValue != nullptr && hostValue->is_string() ? hostValue->get<std::string>() : "";
  auto port = static_cast<uint16_t>(jsonFloat64ToInt(jsonField(settings, "port"), 0));
  const std::string& role = requireString(settings, "role");

  if (role == "sender") {
    const Json& list = requireArray(settings, "destinations");
    std::vector<ProtocolUDPDestination> destinations;
    destinations.reserve(list.size());
    for (const Json& element : list) {
      const Json& d = requireObjectValue(element, "destinations element");
      const std::string& destHost = requireString(d, "host");
      destinations.push_back({destHost, destinationPort(requireNumber(d, "port"))});
    }
    // An empty destinations array passes requireArray and the loop, and is refused only here.
    if (destinations.empty()) return Error("no destinations specified for outbound UDP traffic");
    Result<std::shared_ptr<ProtocolUDPSender>> sender =
        NewProtocolUDPSender(host, port, destinations);
    if (!sender) return sender.err;
    return ProtocolPtr(sender.value);
  }
  if (role == "receiver") {
    if (port == 0) return Error("no port specified for inbound UDP traffic");
    Result<std::shared_ptr<ProtocolUDPReceiver>> receiver = NewProtocolUDPReceiver(host, port);
    if (!receiver) return receiver.err;
    return ProtocolPtr(receiver.value);
  }
  return Error("no UDP role specified");
}

}  // namespace chanweave
