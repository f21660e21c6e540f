// Namespaces (named groups of members over one topology) and the process-wide namespace index.
//
// Namespace: SetMember may run on several threads at once (start-up, HTTP request threads);
// RemoveMember only from the namespace's own expiry thread; stop from the main thread.
// NamespaceIndex: written only by the main thread (setNamespace at start-up, Stop at shutdown);
// lookups from any thread. lock_ guards namespaces: lookups share it, each removal holds it alone,
// so a lookup never overlaps a removal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "protocols/common.hpp"
#include "support/error.hpp"

namespace chanweave {

// Builds a member's endpoint when a namespace asks for it; at most once per SetMember.
using MemberFactory = std::function<Result<ProtocolPtr>()>;

class Namespace {
 public:
  virtual ~Namespace() = default;
  virtual void RemoveMember(const std::string& name) = 0;
  virtual Error SetMember(const std::string& name, const MemberFactory& factory, bool useAsSink,
                          bool useAsSource, int64_t expiration) = 0;
  virtual void stop() = 0;
};

using NamespacePtr = std::shared_ptr<Namespace>;

// Protocol name to the `role` values a dynamic member of it may use.
using ProtocolRoles = std::map<std::string, std::vector<std::string>, std::less<>>;

struct namespaceEntry {
  NamespacePtr ns;  // the namespace itself
  bool dynamicMembersAllowed = false;
  int64_t dynamicMembersMaxExpiration = 0;
  ProtocolRoles allowedDynamicProtocolsWithRoles;
  bool allowDynamicMemberSinks = false;
  bool allowDynamicMemberSources = false;
};

class NamespaceIndex {
 public:
  // Stores a new entry, stopping (and waiting for) any namespace already under that name.
  void setNamespace(NamespacePtr ns, const std::string& name, bool dynamicMembersAllowed,
                    int64_t dynamicMembersMaxExpiration, ProtocolRoles allowedDynamicProtocolsWithRoles,
                    bool allowDynamicMemberSinks, bool allowDynamicMemberSources);
  std::optional<namespaceEntry> lookup(const std::string& name) const;
  // Removes every entry, then stops its namespace, one at a time.
  void Stop();
  size_t size() const;

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, namespaceEntry> namespaces;
};

}  // namespace chanweave
