/*
 * Builds a PTY endpoint from a required path and an optional read buffer size that defaults to 0;
 * a constructor error is returned unchanged.
 */
#include "protocols/pty.hpp"
#include "route/setup.hpp"

namespace chanweave {

Result<ProtocolPtr> protocolInstanceFromConfigPTY(const Json& settings) {
  const std::string& path = requireString(settings, "path");
  int64_t readBufferSize = jsonFloat64ToInt(jsonField(settings, "readBufferSize"), 0);
  Result<std::shared_ptr<ProtocolPTYDevice>> pty = NewProtocolPTYDevice(path, readBufferSize);
  if (pty.err) return pty.err;
  return ProtocolPtr(std::move(pty.value));
}

}  // namespace chanweave
