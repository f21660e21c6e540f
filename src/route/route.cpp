#include "route/route.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "support/log.hpp"
#include "support/thread.hpp"

namespace chanweave {
namespace {

const routeVocabulary kTreeWords{
    "Consuming chunks from leaf {} in tree {}...\n",
    "Feeding chunks to leaf {} in tree {}...\n",
    "Adding leaf {} to tree {}...\n",
    "Removing leaf {} from tree {}...\n",
    "Removed leaf {} from tree {}\n",
    "Leaf {} was not present in tree {}\n",
    "Processing chunks for tree {}...\n",
    "Stopping tree {}...\n",
};

const routeVocabulary kBridgeWords{
    "Consuming chunks from node {} in bridge {}...\n",
    "Feeding chunks to node {} in bridge {}...\n",
    "Adding node {} to bridge {}...\n",
    "Removing node {} from bridge {}...\n",
    "Removed node {} from bridge {}\n",
    "Node {} was not present in bridge {}\n",
    "Processing chunks for bridge {}...\n",
    "Stopping bridge {}...\n",
};

}  // namespace

void routableProtocol::close() const {
  if (protocolInstance) protocolInstance->Close();
  if (sendChunks) sendChunks->close();
}

Result<routableProtocol> newRoutableProtocol(ProtocolPtr protocolInstance, bool useAsSink,
                                             bool useAsSource) {
  ProtocolName name = protocolInstance->GetProtocol();
  if (!useAsSink && !useAsSource) {
    return Error(fmt::format("{} protocol-instance is neither a source nor a sink", name));
  }
  ChunkQueuePtr sendChunks;
  Sink* sink = nullptr;
  std::shared_ptr<memberFeed> feed;
  if (useAsSink) {
    sink = asSink(protocolInstance.get());
    if (sink == nullptr) {
      return Error(fmt::format("{} protocol-instance does not implement the Sink interface", name));
    }
    sendChunks = std::make_shared<ChunkQueue>(kSendQueueCapacity);
    feed = std::make_shared<memberFeed>();
  }
  if (useAsSource && asSource(protocolInstance.get()) == nullptr) {
    return Error(fmt::format("{} protocol-instance does not implement the Source interface", name));
  }
  routableProtocol member;
  member.protocolInstance = std::move(protocolInstance);
  member.useAsSink = useAsSink;
  member.useAsSource = useAsSource;
  member.sendChunks = std::move(sendChunks);
  member.sink = sink;
  member.feed = std::move(feed);
  return member;
}

routeTopology::routeTopology(std::string identifier, const routeVocabulary& words)
    : identifier_(std::move(identifier)), words_(words) {}

bool routeTopology::hasMember(const std::string& name) const {
  std::shared_lock<std::shared_mutex> lock(membersLock_);
  return members_.count(name) != 0;
}

bool routeTopology::alive() const {
  std::lock_guard<std::mutex> lock(mapLock_);
  return alive_;
}

bool routeTopology::addMember(const routableProtocol& member, const std::string& name) {
  logf(fmt::runtime(words_.adding), name, identifier_);
  std::unique_lock<std::shared_mutex> lock(membersLock_);
  bool stored = false;
  std::optional<routableProtocol> replaced;
  {
    // alive_ is tested and the member stored in one step, so stop either sees it or refuses it.
    std::lock_guard<std::mutex> mapLock(mapLock_);
    if (alive_) {
      auto [it, inserted] = members_.try_emplace(name, member);
      if (!inserted) {
        replaced = std::move(it->second);
        it->second = member;
      }
      stored = true;
    }
  }
  if (!stored) {
    lock.unlock();
    member.protocolInstance->Close();
    return false;
  }
  if (replaced) replaced->close();
  auto self = shared_from_this();
  if (asSource(member.protocolInstance.get()) != nullptr) {
    spawn([self, member, name] { self->consumeMember(member, name); });
  }
  if (member.useAsSink) spawn([self, member, name] { self->feedMember(member, name); });
  return true;
}

void routeTopology::removeMember(const std::string& name) { removeMember(name, nullptr); }

void routeTopology::removeMember(const std::string& name, const routableProtocol* only) {
  logf(fmt::runtime(words_.removing), name, identifier_);
  // Close before taking the lock: the processing thread may hold the read lock while it waits for
  // room in this member's send queue, which closing releases (that chunk is lost to this member
  // alone).
  std::optional<routableProtocol> closedFirst;
  if (only != nullptr) {
    closedFirst = *only;
  } else {
    std::lock_guard<std::mutex> mapLock(mapLock_);
    auto it = members_.find(name);
    if (it != members_.end()) closedFirst = it->second;
  }
  if (closedFirst) closedFirst->close();

  std::unique_lock<std::shared_mutex> lock(membersLock_);
  std::optional<routableProtocol> removed;
  {
    std::lock_guard<std::mutex> mapLock(mapLock_);
    auto it = members_.find(name);
    // A feeder removes only the member it serves, never a newer one stored under the same name.
    if (it != members_.end() && (only == nullptr || it->second.sameMember(*only))) {
      removed = std::move(it->second);
      members_.erase(it);
    }
  }
  if (removed) {
    // The name may have been given a new member since the first close; close each one once.
    if (!closedFirst || !removed->sameMember(*closedFirst)) removed->close();
    logf(fmt::runtime(words_.removed), name, identifier_);
  } else {
    logf(fmt::runtime(words_.notPresent), name, identifier_);
  }
}

void routeTopology::consume(routableProtocol member, const std::string& startLine) {
  // This copy tags every forwarded chunk; it outlives the member's stay in the map.
  auto tag = std::make_shared<const routableProtocol>(std::move(member));
  logLine(startLine);
  ChunkQueuePtr chunks = asSource(tag->protocolInstance.get())->GetChunkSource();
  while (std::optional<ChunkPtr> chunk = chunks->take()) {
    if (!tag->useAsSource) continue;  // drained so that the endpoint's reader never stalls
    routeChunk routed{std::move(*chunk), tag};
    if (processGate_.tryDirect()) {
      // The processing thread is idle: routing the chunk here saves waking it.
      bool open = !routeChunks_.closed();
      if (open) route(routed);
      processGate_.finishDirect();
      if (!open) return;  // stopped: drop and end
    } else if (!routeChunks_.put(std::move(routed))) {
      processGate_.dropped();
      return;  // stopped: drop and end
    }
  }
}

void routeTopology::consumeMember(routableProtocol member, const std::string& name) {
  consume(std::move(member), fmt::format(fmt::runtime(words_.consuming), name, identifier_));
}

void routeTopology::feedMember(routableProtocol member, const std::string& name) {
  logf(fmt::runtime(words_.feeding), name, identifier_);
  WorkGate& gate = member.feed->gate;
  while (std::optional<ChunkPtr> chunk = member.sendChunks->take()) {
    gate.beginQueued();
    Error err = member.sink->Send(*chunk);
    gate.finishQueued();
    if (err) {
      // Removal closes this send queue before it waits for the lock, which frees a processing
      // thread blocked on it; what is left in the queue is dropped.
      removeMember(name, &member);
      return;
    }
  }
  // Routing's own send failed: it closed the queue and left the removal to this thread, since
  // it holds the read lock that removal waits for.
  if (member.feed->failed) removeMember(name, &member);
}

void routeTopology::deliver(const routableProtocol& member, const ChunkPtr& chunk) {
  memberFeed& feed = *member.feed;
  if (feed.gate.tryDirect()) {
    if (feed.failed || member.sendChunks->closed()) {  // failed or being removed: dropped
      feed.gate.finishDirect();
      return;
    }
    if (std::optional<Error> sent = member.sink->TrySend(chunk)) {
      if (*sent) {
        feed.failed = true;
        member.sendChunks->close();  // wakes the feeder, which removes the member
      }
      feed.gate.finishDirect();
      return;
    }
    feed.gate.finishDirectQueued();  // the endpoint would have to wait: its feeder will
  }
  // Blocks while the queue is full; refused only when the member is being removed.
  if (!member.sendChunks->put(chunk)) feed.gate.dropped();
}

void routeTopology::fanOut(const routeChunk& routed, const Protocol* skip) {
  std::shared_lock<std::shared_mutex> lock(membersLock_);
  for (const auto& [name, member] : members_) {
    if (!member.useAsSink || member.protocolInstance.get() == skip) continue;
    deliver(member, routed.chunk);
  }
}

void routeTopology::stopMembers() {
  std::vector<routableProtocol> closing;
  {
    std::lock_guard<std::mutex> mapLock(mapLock_);
    alive_ = false;
    for (const auto& [name, member] : members_) closing.push_back(member);
  }
  // Closing first releases a processing thread that waits on a stalled member's queue.
  for (const auto& member : closing) member.close();

  // No member can join once alive_ is false, so the map holds exactly those closed above.
  std::unique_lock<std::shared_mutex> lock(membersLock_);
  {
    std::lock_guard<std::mutex> mapLock(mapLock_);
    members_.clear();
  }
  routeChunks_.close();
}

void routeTopology::process() {
  logProcessing();
  while (std::optional<routeChunk> routed = routeChunks_.take()) {
    processGate_.beginQueued();
    route(*routed);
    processGate_.finishQueued();
  }
  stop();
}

void routeTopology::logProcessing() const { logf(fmt::runtime(words_.processing), identifier_); }

void routeTopology::logStopping() const { logf(fmt::runtime(words_.stopping), identifier_); }

routeTree::routeTree(routableProtocol root, std::string identifier)
    : routeTopology(std::move(identifier), kTreeWords), root_(std::move(root)) {}

std::shared_ptr<routeTree> newRouteTree(routableProtocol root, std::string identifier) {
  std::shared_ptr<routeTree> tree(new routeTree(std::move(root), std::move(identifier)));
  if (asSource(tree->root_.protocolInstance.get()) != nullptr) {
    spawn([tree] { tree->consumeRoot(tree->root_); });
  }
  return tree;
}

void routeTree::consumeRoot(routableProtocol root) {
  consume(std::move(root), fmt::format("Consuming chunks from root in tree {}...\n", identifier_));
}

void routeTree::route(const routeChunk& routed) {
  if (rootFailed_) return;  // stopping: what is still queued is dropped
  if (routed.sourceRoutableProtocol->sameMember(root_)) {
    fanOut(routed, nullptr);
  } else if (root_.sink != nullptr && root_.sink->Send(routed.chunk)) {
    // The tree cannot go on without its root. Closing the route queue ends the processing
    // thread, which stops the tree.
    rootFailed_ = true;
    root_.protocolInstance->Close();
    routeChunks_.close();
  }
}

void routeTree::stop() {
  logStopping();
  root_.protocolInstance->Close();
  stopMembers();
}

routeBridge::routeBridge(std::string identifier)
    : routeTopology(std::move(identifier), kBridgeWords) {}

void routeBridge::route(const routeChunk& routed) {
  fanOut(routed, routed.sourceRoutableProtocol->protocolInstance.get());
}

void routeBridge::stop() {
  logStopping();
  stopMembers();
}

}  // namespace chanweave
