/*
 * Implements namespaces that add members by name through a factory and track deadlines for dynamic
 * members. Each namespace runs an expiry thread that scans the deadlines in dynamicMembers and
 * hands removals to short-lived threads on the shared topology. The factory functions build the
 * topology, wrap it in a namespace and call start only once a shared_ptr owns it, since start
 * needs shared_from_this. stop clears alive_, which ends the expiry loop at its next check.
 */
#include "route/namespaces.hpp"

#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "support/log.hpp"
#include "support/thread.hpp"

namespace chanweave {

int64_t unixSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

memberNamespace::memberNamespace(std::shared_ptr<routeTopology> topology, std::string identifier)
    : topology_(std::move(topology)), identifier_(std::move(identifier)) {}

void memberNamespace::start(int64_t expirationCheckInterval) {
  auto self = shared_from_this();
  // The thread holds its own shared_ptr, so the namespace outlives every reference but this until
  // the loop ends.
  spawn([self, expirationCheckInterval] { self->manageExpiration(expirationCheckInterval); });
  auto topology = topology_;
  spawn([topology] { topology->process(); });
}

Error memberNamespace::SetMember(const std::string& name, const MemberFactory& factory,
                                 bool useAsSink, bool useAsSource, int64_t expiration) {
  if (!alive_) return {};
  // An existing name gets no new endpoint; only its deadline may be renewed below.
  if (!topology_->hasMember(name)) {
    Result<ProtocolPtr> made = factory();
    if (made.err) return made.err;
    Result<routableProtocol> member = newRoutableProtocol(made.value, useAsSink, useAsSource);
    if (member.err) {
      made.value->Close();
      return member.err;
    }
    // A tree whose root failed has stopped by itself and closes what it is given.
    if (!topology_->addMember(member.value, name)) {
      return Error(fmt::format("namespace {} has stopped", identifier_));
    }
    logf("Added member {} to namespace {}\n", name, identifier_);
  }
  if (expiration > 0) {
    int64_t now = unixSeconds();
    // A huge configured maximum must not overflow the deadline.
    int64_t due = expiration > std::numeric_limits<int64_t>::max() - now
                      ? std::numeric_limits<int64_t>::max()
                      : now + expiration;
    {
      std::lock_guard<std::mutex> lock(membersLock);
      dynamicMembers[name] = due;
    }
    logf("Dynamic member {} has been renewed for {} seconds\n", name, expiration);
  }
  return {};
}

void memberNamespace::RemoveMember(const std::string& name) {
  logf("Removing member {} from namespace {}...\n", name, identifier_);
  {
    std::lock_guard<std::mutex> lock(membersLock);
    // The deadline goes first, so the expiry scan cannot start a second removal of the same name.
    dynamicMembers.erase(name);
  }
  startRemoval(name);
}

void memberNamespace::startRemoval(const std::string& name) {
  // On a thread of its own: the topology's lock may be held for long by its processing thread.
  auto topology = topology_;
  // The copied pointer keeps the topology alive until the removal thread finishes.
  spawn([topology, name] { topology->removeMember(name); });
}

void memberNamespace::stop() {
  logf("Stopping namespace {}...\n", identifier_);
  alive_ = false;
  topology_->stop();
  std::lock_guard<std::mutex> lock(membersLock);
  dynamicMembers.clear();
}

std::vector<std::string> memberNamespace::expiredMembers(int64_t now) const {
  std::vector<std::string> names;
  std::lock_guard<std::mutex> lock(membersLock);
  for (const auto& [name, due] : dynamicMembers) {
    // The comparison is strict: a deadline of 100 survives a scan at now = 100 and expires at now
    // = 101.
    if (due < now) names.push_back(name);
  }
  return names;
}

bool memberNamespace::expireMember(const std::string& name, int64_t now) {
  {
    // Read again and claimed in one step: a renewal since the scan keeps the member.
    std::lock_guard<std::mutex> lock(membersLock);
    auto it = dynamicMembers.find(name);
    if (it == dynamicMembers.end() || it->second >= now) return false;
    dynamicMembers.erase(it);
  }
  logf("Dynamic member {} in namespace {} has expired\n", name, identifier_);
  logf("Removing member {} from namespace {}...\n", name, identifier_);
  startRemoval(name);
  return true;
}

std::optional<int64_t> memberNamespace::deadline(const std::string& name) const {
  std::lock_guard<std::mutex> lock(membersLock);
  auto it = dynamicMembers.find(name);
  if (it == dynamicMembers.end()) return std::nullopt;
  return it->second;
}

void memberNamespace::manageExpiration(int64_t expirationCheckInterval) {
  while (alive_) {
    int64_t now = unixSeconds();
    // The same now serves the scan and each recheck, so both apply one cut-off.
    for (const std::string& name : expiredMembers(now)) expireMember(name, now);
    if (expirationCheckInterval > 0) {
      std::this_thread::sleep_for(std::chrono::seconds(expirationCheckInterval));
    } else {
      // With no interval the loop spins, yielding between scans, until stop clears alive_.
      std::this_thread::yield();
    }
  }
}

NamespaceTree::NamespaceTree(std::shared_ptr<routeTree> tree, const std::string& identifier)
    : memberNamespace(tree, identifier), rt(std::move(tree)) {}

NamespaceBridge::NamespaceBridge(std::shared_ptr<routeBridge> bridge, const std::string& identifier)
    : memberNamespace(bridge, identifier), rb(std::move(bridge)) {}

Result<std::shared_ptr<NamespaceTree>> newNamespaceTree(ProtocolPtr root,
                                                        const std::string& identifier,
                                                        bool useAsSink, bool useAsSource,
                                                        int64_t expirationCheckInterval) {
  Result<routableProtocol> rootMember =
      newRoutableProtocol(std::move(root), useAsSink, useAsSource);
  if (rootMember.err) return rootMember.err;
  std::shared_ptr<NamespaceTree> ns(
      new NamespaceTree(newRouteTree(std::move(rootMember.value), identifier), identifier));
  // start runs only after ns owns the object, since start calls shared_from_this.
  ns->start(expirationCheckInterval);
  return ns;
}

std::shared_ptr<NamespaceBridge> newNamespaceBridge(int64_t expirationCheckInterval,
                                                    const std::string& identifier) {
  std::shared_ptr<NamespaceBridge> ns(
      new NamespaceBridge(std::make_shared<routeBridge>(identifier), identifier));
  ns->start(expirationCheckInterval);
  return ns;
}

}  // namespace chanweave
