// Namespaces (named groups of members over one topology) and the process-wide namespace index.
//
// Namespace: SetMember may run on several threads at once (start-up, HTTP request threads);
// RemoveMember only from the namespace's own expiry thread; stop from the main thread.
// memberNamespace: membersLock guards dynamicMembers and is never held while the topology is
// called, a factory runs or a line is written, so it never nests with the topology's locks;
// alive_ is atomic and read without it.
// NamespaceIndex: written only by the main thread (setNamespace at start-up, Stop at shutdown);
// lookups from any thread. lock_ guards namespaces: lookups share it, each removal holds it alone,
// so a lookup never overlaps a removal.
#pragma once

#include <cstdint>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "protocols/common.hpp"
#include "route/route.hpp"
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

// Whole seconds since the Unix epoch: the clock of every deadline.
int64_t unixSeconds();

// What tree and bridge namespaces share: members added by name through a factory, deadlines of
// dynamic members, their expiry, and stop. Only the topology differs.
class memberNamespace : public Namespace, public std::enable_shared_from_this<memberNamespace> {
 public:
  // Starts a removal of name on a thread of its own and returns before it is done.
  void RemoveMember(const std::string& name) override;
  // For a new name: factory, roles, then the topology. An expiration above zero (re)sets the
  // deadline. Fails with "namespace NAME has stopped" when the topology has stopped by itself.
  Error SetMember(const std::string& name, const MemberFactory& factory, bool useAsSink,
                  bool useAsSource, int64_t expiration) override;
  void stop() override;
  // The body of the expiry thread: a scan right away, then one every expirationCheckInterval
  // seconds (without pause when it is zero or less), until stop.
  void manageExpiration(int64_t expirationCheckInterval);

  // One scan, in the two steps manageExpiration takes. The names whose deadline is before now:
  std::vector<std::string> expiredMembers(int64_t now) const;
  // Removes name when its deadline, read again under membersLock, is still before now; a member
  // renewed since the scan stays. Returns whether the removal started.
  bool expireMember(const std::string& name, int64_t now);
  std::optional<int64_t> deadline(const std::string& name) const;

  const std::string& identifier() const { return identifier_; }
  bool alive() const { return alive_; }

 protected:
  memberNamespace(std::shared_ptr<routeTopology> topology, std::string identifier);
  // The expiry thread first, then the topology's processing thread.
  void start(int64_t expirationCheckInterval);

 private:
  void startRemoval(const std::string& name);

  const std::shared_ptr<routeTopology> topology_;
  const std::string identifier_;
  mutable std::mutex membersLock;
  std::map<std::string, int64_t> dynamicMembers;  // member name to deadline (Unix seconds)
  std::atomic<bool> alive_{true};
};

class NamespaceTree : public memberNamespace {
 public:
  const std::shared_ptr<routeTree> rt;

 private:
  friend Result<std::shared_ptr<NamespaceTree>> newNamespaceTree(ProtocolPtr, const std::string&,
                                                                 bool, bool, int64_t);
  NamespaceTree(std::shared_ptr<routeTree> tree, const std::string& identifier);
};

class NamespaceBridge : public memberNamespace {
 public:
  const std::shared_ptr<routeBridge> rb;

 private:
  friend std::shared_ptr<NamespaceBridge> newNamespaceBridge(int64_t, const std::string&);
  NamespaceBridge(std::shared_ptr<routeBridge> bridge, const std::string& identifier);
};

// Fails, starting nothing and leaving root open, when the root cannot take its roles.
Result<std::shared_ptr<NamespaceTree>> newNamespaceTree(ProtocolPtr root,
                                                        const std::string& identifier,
                                                        bool useAsSink, bool useAsSource,
                                                        int64_t expirationCheckInterval);
std::shared_ptr<NamespaceBridge> newNamespaceBridge(int64_t expirationCheckInterval,
                                                    const std::string& identifier);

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
