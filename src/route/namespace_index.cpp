/*
 * Keeps each namespace name's entry (the namespace plus its dynamic-member policy) in a map that
 * lookups from any thread read under a shared lock. Replacing or clearing entries stops the
 * namespaces involved, always with no index lock held.
 */
#include "route/namespaces.hpp"

#include <mutex>

namespace chanweave {

void NamespaceIndex::setNamespace(NamespacePtr ns, const std::string& name, bool dynamicMembersAllowed,
                                  int64_t dynamicMembersMaxExpiration,
                                  ProtocolRoles allowedDynamicProtocolsWithRoles,
                                  bool allowDynamicMemberSinks, bool allowDynamicMemberSources) {
  NamespacePtr previous;
  {
    std::shared_lock<std::shared_mutex> lock(lock_);
    auto it = namespaces.find(name);
    // Only the pointer is taken under the shared lock, so stopping the old namespace never blocks
    // lookups.
    if (it != namespaces.end()) previous = it->second.ns;
  }
  // The old namespace stops before the new entry can be found, outside the index's lock.
  if (previous) previous->stop();
  namespaceEntry entry{std::move(ns), dynamicMembersAllowed, dynamicMembersMaxExpiration,
                       std::move(allowedDynamicProtocolsWithRoles), allowDynamicMemberSinks,
                       allowDynamicMemberSources};
  std::unique_lock<std::shared_mutex> lock(lock_);
  namespaces[name] = std::move(entry);
}

std::optional<namespaceEntry> NamespaceIndex::lookup(const std::string& name) const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  auto it = namespaces.find(name);
  if (it == namespaces.end()) return std::nullopt;
  // The entry is returned by value, so a caller keeps its copy and the namespace pointer after a
  // later replacement or Stop.
  return it->second;
}

void NamespaceIndex::Stop() {
  for (;;) {
    NamespacePtr ns;
    {
      std::unique_lock<std::shared_mutex> lock(lock_);
      // Takes one entry at a time and stops it after the lock is released, so lookups never wait
      // on a stopping namespace; a name stored meanwhile is also removed and stopped.
      if (namespaces.empty()) return;
      auto it = namespaces.begin();
      ns = std::move(it->second.ns);
      namespaces.erase(it);
    }
    ns->stop();
  }
}

size_t NamespaceIndex::size() const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  return namespaces.size();
}

}  // namespace chanweave
