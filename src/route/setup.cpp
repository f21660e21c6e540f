#include "route/setup.hpp"

#include "support/log.hpp"

namespace chanweave {

Result<ProtocolPtr> protocolInstanceFromConfig(const Json& entry) {
  const std::string& protocol = requireString(entry, "protocol");
  using Reader = Result<ProtocolPtr> (*)(const Json&);
  static const std::pair<std::string_view, Reader> kReaders[] = {
      {kProtocolPTY, protocolInstanceFromConfigPTY},
      {kProtocolTCP, protocolInstanceFromConfigTCP},
      {kProtocolUDP, protocolInstanceFromConfigUDP},
      {kProtocolSerial, protocolInstanceFromConfigSerial},
      {kProtocolUnixStream, protocolInstanceFromConfigUnixStream},
  };
  for (const auto& [name, reader] : kReaders) {
    if (protocol == name) return reader(requireObject(entry, "protocolSettings"));
  }
  return Error(fmt::format("unsupported protocol: {}", protocol));
}

MemberFactory memberFactory(const Json& entry) {
  return [&entry]() { return protocolInstanceFromConfig(entry); };
}

// Placeholder until namespaces land: every namespace is only announced.
void PrepareNamespaceIndex(const Json& document, NamespaceIndex&) {
  const Json& namespaces = requireObject(document, "namespaces");
  for (const auto& [name, ns] : namespaces.items()) logf("Configuring namespace {}...\n", name);
}

}  // namespace chanweave
