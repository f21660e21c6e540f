// Building namespaces from the configuration document, and the member factory's core.
// PrepareNamespaceIndex runs on the main thread at start-up; protocolInstanceFromConfig on
// whichever thread calls a member factory (main thread, HTTP request threads).
#pragma once

#include "protocols/common.hpp"
#include "route/config.hpp"
#include "route/namespaces.hpp"

namespace chanweave {

// Builds every namespace of document["namespaces"] with its static members into index.
// Namespace failures are fatal; a failing static member is logged and skipped.
void PrepareNamespaceIndex(const Json& document, NamespaceIndex& index);

// Picks the settings reader of entry["protocol"]; may raise a ConfigFailure.
Result<ProtocolPtr> protocolInstanceFromConfig(const Json& entry);

// A factory that builds the endpoint of entry each time it is called. The entry must outlive it.
MemberFactory memberFactory(const Json& entry);

// The settings readers, one per endpoint kind. Each takes `protocolSettings`.
Result<ProtocolPtr> protocolInstanceFromConfigTCP(const Json& settings);
Result<ProtocolPtr> protocolInstanceFromConfigUDP(const Json& settings);
Result<ProtocolPtr> protocolInstanceFromConfigUnixStream(const Json& settings);
Result<ProtocolPtr> protocolInstanceFromConfigSerial(const Json& settings);
Result<ProtocolPtr> protocolInstanceFromConfigPTY(const Json& settings);

}  // namespace chanweave
