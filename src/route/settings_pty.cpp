#include "route/setup.hpp"

namespace chanweave {

// Placeholder until the endpoint kind lands.
Result<ProtocolPtr> protocolInstanceFromConfigPTY(const Json&) {
  return Error("protocol pty is not yet supported");
}

}  // namespace chanweave
