#include "route/setup.hpp"

namespace chanweave {

// Placeholder until the endpoint kind lands.
Result<ProtocolPtr> protocolInstanceFromConfigUDP(const Json&) {
  return Error("protocol udp is not yet supported");
}

}  // namespace chanweave
