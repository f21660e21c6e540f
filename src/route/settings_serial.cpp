#include "route/setup.hpp"

namespace chanweave {

// Placeholder until the endpoint kind lands.
Result<ProtocolPtr> protocolInstanceFromConfigSerial(const Json&) {
  return Error("protocol serial is not yet supported");
}

}  // namespace chanweave
