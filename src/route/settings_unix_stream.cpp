/*
 * Builds a UNIX stream client or server endpoint from a required path and role. The client is
 * wrapped directly; only the server's creation can return an error. Any other role is an error.
 */
#include "protocols/unix_stream.hpp"
#include "route/setup.hpp"

namespace chanweave {

Result<ProtocolPtr> protocolInstanceFromConfigUnixStream(const Json& settings) {
  const std::string& path = requireString(settings, "path");
  int64_t readBufferSize = jsonFloat64ToInt(jsonField(settings, "readBufferSize"), 0);
  const std::string& role = requireString(settings, "role");
  if (role == "client") return ProtocolPtr(NewProtocolUnixStreamClient(path, readBufferSize));
  if (role == "server") {
    Result<std::shared_ptr<ProtocolUnixStreamServer>> server =
        NewProtocolUnixStreamServer(path, readBufferSize);
    if (!server) return server.err;
    return ProtocolPtr(server.value);
  }
  return Error("no UNIX stream role specified");
}

}  // namespace chanweave
