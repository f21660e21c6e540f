#include "route/setup.hpp"

namespace chanweave {

// Placeholder until the endpoint kind lands.
Result<ProtocolPtr> protocolInstanceFromConfigTCP(const Json&) {
  return Error("protocol tcp is not yet supported");
}

}  // namespace chanweave
