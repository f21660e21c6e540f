/*
 * Reads the configuration document into namespaces. For each entry of "namespaces" it reads the
 * expiry and dynamic-member options, builds a tree around its configured root or an empty bridge,
 * and adds each static member through a factory that rebuilds the endpoint from its entry. It then
 * registers the namespace in the index. Endpoint settings are dispatched by protocol name to the
 * per-kind readers. Structural errors end the program, while a failing static member is logged and
 * left out.
 */
#include "route/setup.hpp"

#include "support/log.hpp"

namespace chanweave {

Result<ProtocolPtr> protocolInstanceFromConfig(const Json& entry) {
  const std::string& protocol = requireString(entry, "protocol");
  using Reader = Result<ProtocolPtr> (*)(const Json&);
  // Protocol names are matched exactly. protocolSettings is required only once a name matches, so
  // an unknown protocol is reported as unsupported even when it has no settings object.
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
  // The lambda captures a reference, so each call parses the same JSON entry again and builds a
  // fresh endpoint.
  return [&entry]() { return protocolInstanceFromConfig(entry); };
}

namespace {

const char* kindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    // Every other type, including the integer, unsigned and float number kinds, is reported as a
    // number.
    default: return "a number";
  }
}

// Protocol name to role texts; a null value is an empty list. Built and checked also when
// dynamic members are not allowed.
ProtocolRoles allowedProtocols(const Json& ns) {
  constexpr std::string_view kKey = "allowedDynamicProtocolsWithRoles";
  ProtocolRoles table;
  auto it = ns.find(kKey);
  if (it == ns.end()) return table;
  if (!it->is_object()) {
    throw ConfigFailure(fmt::format("{}: expected an object, found {}", kKey, kindOf(*it)));
  }
  for (const auto& [protocol, roles] : it->items()) {
    // The entry is created before the null check. A protocol with null roles therefore appears in
    // the table with an empty list, unlike a protocol that is absent.
    std::vector<std::string>& list = table[protocol];
    if (roles.is_null()) continue;
    if (!roles.is_array()) {
      throw ConfigFailure(fmt::format("{}.{}: expected an array of strings or null, found {}",
                                      kKey, protocol, kindOf(roles)));
    }
    // For example, {"tcp": ["client", 3]} fails at index 1 with the path
    // allowedDynamicProtocolsWithRoles.tcp[1].
    for (size_t i = 0; i < roles.size(); ++i) {
      if (!roles[i].is_string()) {
        throw ConfigFailure(fmt::format("{}.{}[{}]: expected a string, found {}", kKey, protocol,
                                        i, kindOf(roles[i])));
      }
      list.push_back(roles[i].get<std::string>());
    }
  }
  return table;
}

NamespacePtr buildTree(const std::string& name, const Json& ns, int64_t expirationCheckInterval) {
  const Json& root = requireObject(ns, "root");
  Result<ProtocolPtr> rootEndpoint = protocolInstanceFromConfig(root);
  if (rootEndpoint.err) {
    fatal(fmt::format("Unable to initialise root node for tree Namespace {}: {}", name,
                      rootEndpoint.err));
  }
  // The root's roles default to neither sink nor source.
  bool useAsSink = jsonBoolean(jsonField(root, "useAsSink"), false);
  bool useAsSource = jsonBoolean(jsonField(root, "useAsSource"), false);
  auto tree =
      newNamespaceTree(rootEndpoint.value, name, useAsSink, useAsSource, expirationCheckInterval);
  if (tree.err) fatal(fmt::format("Unable to initialise tree Namespace: {}", tree.err));
  return tree.value;
}

}  // namespace

void PrepareNamespaceIndex(const Json& document, NamespaceIndex& index) {
  const Json& namespaces = requireObject(document, "namespaces");
  for (const auto& [name, nsValue] : namespaces.items()) {
    logf("Configuring namespace {}...\n", name);
    const Json& ns = requireObjectValue(nsValue, name);
    // Absent numbers fall back to 60 and 3600. Absent flags fall back to false, so dynamic members
    // are off unless enabled.
    int64_t expirationCheckInterval =
        jsonFloat64ToInt(jsonField(ns, "expirationCheckInterval"), 60);
    bool dynamicMembersAllowed = jsonBoolean(jsonField(ns, "dynamicMembersAllowed"), false);
    int64_t dynamicMembersMaxExpiration =
        jsonFloat64ToInt(jsonField(ns, "dynamicMembersMaxExpiration"), 3600);
    bool allowDynamicMemberSinks = jsonBoolean(jsonField(ns, "allowDynamicMemberSinks"), false);
    bool allowDynamicMemberSources = jsonBoolean(jsonField(ns, "allowDynamicMemberSources"), false);
    ProtocolRoles allowed = allowedProtocols(ns);

    const std::string& topology = requireString(ns, "topology");
    NamespacePtr built;
    if (topology == "tree") {
      built = buildTree(name, ns, expirationCheckInterval);
    } else if (topology == "bridge") {
      built = newNamespaceBridge(expirationCheckInterval, name);
    } else {
      fatal(fmt::format("Unsupported Namespace kind for {}: {}", name, topology));
    }

    const Json& members = requireObject(ns, "members");
    for (const auto& [memberName, entryValue] : members.items()) {
      logf("Configuring member {} for namespace {}...\n", memberName, name);
      const Json& entry = requireObjectValue(entryValue, memberName);
      bool useAsSink = jsonBoolean(jsonField(entry, "useAsSink"), false);
      bool useAsSource = jsonBoolean(jsonField(entry, "useAsSource"), false);
      // Static: expiration 0, so the member never expires.
      Error err = built->SetMember(memberName, memberFactory(entry), useAsSink, useAsSource, 0);
      // A failing member only logs. The namespace is still registered with the members that were
      // added.
      if (err) {
        logf("Unable to add member {} to namespace {}: {}\n", memberName, name, err);
      }
    }

    // The namespace is registered only after all its static members have been tried.
    index.setNamespace(built, name, dynamicMembersAllowed, dynamicMembersMaxExpiration,
                       std::move(allowed), allowDynamicMemberSinks, allowDynamicMemberSources);
  }
}

}  // namespace chanweave
