/*
 * Builds a TCP client or server endpoint, and the role decides which checks apply. A client needs
 * a nonzero port and a host; a server needs only a nonzero port. Any other role is an error.
 */
#include "protocols/tcp.hpp"
#include "route/setup.hpp"

namespace chanweave {

Result<ProtocolPtr> protocolInstanceFromConfigTCP(const Json& settings) {
  const Json* hostValue = jsonField(settings, "host");
  // A missing or non-string host becomes empty. A client refuses it, while a server passes it on
  // unchanged.
  std::string host =
      hostValue != nullptr && hostValue->is_string() ? hostValue->get<std::string>() : "";
  // The low 16 bits: 65536 is 0, 70000 is 4464, -1 is 65535.
  auto port = static_cast<uint16_t>(jsonFloat64ToInt(jsonField(settings, "port"), 0));
  int64_t readBufferSize = jsonFloat64ToInt(jsonField(settings, "readBufferSize"), 0);
  const std::string& role = requireString(settings, "role");
  if (role == "client") {
    // The port is checked first, so when both are missing the message names the port.
    if (port == 0) return Error("no port specified for outbound TCP traffic");
    if (host.empty()) return Error("no host specified for outbound TCP traffic");
    Result<std::shared_ptr<ProtocolTCPClient>> client =
        NewProtocolTCPClient(host, port, readBufferSize);
    if (!client) return client.err;
    return ProtocolPtr(client.value);
  }
  if (role == "server") {
    if (port == 0) return Error("no port specified for inbound TCP traffic");
    Result<std::shared_ptr<ProtocolTCPServer>> server =
        NewProtocolTCPServer(host, port, readBufferSize);
    if (!server) return server.err;
    return ProtocolPtr(server.value);
  }
  return Error("no TCP role specified");
}

}  // namespace chanweave
