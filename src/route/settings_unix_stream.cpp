#include "route/setup.hpp"

namespace chanweave {

// Placeholder until the endpoint kind lands.
Result<ProtocolPtr> protocolInstanceFromConfigUnixStream(const Json&) {
  return Error("protocol unix_stream is not yet supported");
}

}  // namespace chanweave
