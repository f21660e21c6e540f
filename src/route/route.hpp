// Routing topologies: routable protocols, the route tree and the route bridge.
//
// Threads: hasLeaf/addLeaf/removeLeaf (hasNode/addNode/removeNode) and stop may be called from
// any thread; process runs on the one processing thread the namespace starts; consumer and
// feeder threads are started here. A consumer routes a chunk itself while the processing thread
// is idle (processGate_), and routing sends a chunk to a sink itself while that member's feeder
// is idle (its feed gate), so an unhurried chunk crosses no thread hand-off; whoever runs a
// stage, one chunk at a time goes through it, in queue order.
// Locks: membersLock_ (leavesLock / nodesLock, a reader-writer lock) is held shared by whoever
// routes, for a whole fan-out, and by hasMember, exclusive for every change of members_. mapLock_
// (a plain mutex, taken inside membersLock_ when both are held) guards alive_ and every change of
// members_; it is held only for map look-ups and updates, never while anything blocks, so removal
// and stop can find a member to close without waiting for a router stuck on that member. members_
// may be read under either lock; it changes only under both.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "protocols/common.hpp"
#include "support/error.hpp"
#include "support/queue.hpp"
#include "support/work_gate.hpp"

namespace chanweave {

// What a sink member's feeder shares with the routing that feeds it: who is sending now, and
// whether a send made by routing itself failed (the feeder then removes the member).
struct memberFeed {
  WorkGate gate;
  std::atomic<bool> failed{false};
};

// An endpoint as a topology sees it. Copies share the endpoint, the send queue and the feed; the
// endpoint object is the member's identity.
struct routableProtocol {
  ProtocolPtr protocolInstance;
  bool useAsSink = false;
  bool useAsSource = false;
  ChunkQueuePtr sendChunks;          // capacity 32; present exactly when useAsSink
  Sink* sink = nullptr;              // the endpoint as a Sink, when useAsSink
  std::shared_ptr<memberFeed> feed;  // present exactly when useAsSink

  bool sameMember(const routableProtocol& other) const {
    return protocolInstance.get() == other.protocolInstance.get();
  }
  // Closes the endpoint, then the send queue; both may be closed again.
  void close() const;
};

using RoutableProtocolPtr = std::shared_ptr<const routableProtocol>;

// An element of a route queue: a chunk and the record of the member that read it (the copy owned
// by that member's consumer thread).
struct routeChunk {
  ChunkPtr chunk;
  RoutableProtocolPtr sourceRoutableProtocol;
};

using RouteChunkQueue = BoundedQueue<routeChunk>;

// Matches the roles against what the endpoint implements and creates the send queue. Never
// touches the endpoint beyond asking its name.
Result<routableProtocol> newRoutableProtocol(ProtocolPtr protocolInstance, bool useAsSink,
                                             bool useAsSource);

// The log formats of a topology (fmt syntax): the member lines take the member's name and the
// identifier, processing and stopping the identifier alone.
struct routeVocabulary {
  const char* consuming;
  const char* feeding;
  const char* adding;
  const char* removing;
  const char* removed;
  const char* notPresent;
  const char* processing;
  const char* stopping;
};

// What tree and bridge share: the member map, consumers, feeders, removal and stop. The two differ
// only in where a chunk goes (process) and in the words of their log lines.
class routeTopology : public std::enable_shared_from_this<routeTopology> {
 public:
  virtual ~routeTopology() = default;

  bool hasMember(const std::string& name) const;
  // Stores the member and starts its threads; false (endpoint closed) once stopped.
  bool addMember(const routableProtocol& member, const std::string& name);
  void removeMember(const std::string& name);
  // The body of the processing thread; runs stop when it ends.
  void process();
  // May be called more than once, from any thread; returns promptly even when a member stalls.
  virtual void stop() = 0;
  bool alive() const;
  const std::string& identifier() const { return identifier_; }

 protected:
  routeTopology(std::string identifier, const routeVocabulary& words);

  // Thread bodies. consume forwards (or, for a member that is not a source, drops) every chunk
  // of the endpoint's chunk queue; feed hands the send queue's chunks to the endpoint's Send.
  void consume(routableProtocol member, const std::string& startLine);
  void consumeMember(routableProtocol member, const std::string& name);
  void feedMember(routableProtocol member, const std::string& name);

  // Where one chunk goes; run by the processing thread or a consumer, never two at once.
  virtual void route(const routeChunk& routed) = 0;
  // Gives the chunk to every sink member except `skip`, under the read lock.
  void fanOut(const routeChunk& routed, const Protocol* skip);
  // Sends the chunk at once while the member's feeder is idle and the endpoint can start it
  // without waiting, else puts it on the member's send queue.
  static void deliver(const routableProtocol& member, const ChunkPtr& chunk);
  // Closes every member first, then empties the map and closes the route queue under the lock.
  void stopMembers();
  void logProcessing() const;
  void logStopping() const;

  const std::string identifier_;
  const routeVocabulary& words_;
  RouteChunkQueue routeChunks_{kRouteQueueCapacity};
  WorkGate processGate_;

 private:
  // Removes name; with `only`, only while that member is still the one stored under name.
  void removeMember(const std::string& name, const routableProtocol* only);

  mutable std::shared_mutex membersLock_;
  mutable std::mutex mapLock_;
  std::map<std::string, routableProtocol> members_;
  bool alive_ = true;
};

// One root and any number of leaves: root chunks go to every sink leaf, leaf chunks to the root.
class routeTree : public routeTopology {
 public:
  bool hasLeaf(const std::string& name) const { return hasMember(name); }
  bool addLeaf(const routableProtocol& leaf, const std::string& name) {
    return addMember(leaf, name);
  }
  void removeLeaf(const std::string& name) { removeMember(name); }
  void stop() override;

  // Thread bodies.
  void consumeRoot(routableProtocol root);
  void consumeLeaf(routableProtocol leaf, const std::string& name) { consumeMember(leaf, name); }
  void feedLeaf(routableProtocol leaf, const std::string& name) { feedMember(leaf, name); }

 private:
  friend std::shared_ptr<routeTree> newRouteTree(routableProtocol root, std::string identifier);
  routeTree(routableProtocol root, std::string identifier);
  void route(const routeChunk& routed) override;

  const routableProtocol root_;          // never in the member map; never changes
  std::atomic<bool> rootFailed_{false};  // a Send to the root failed: the tree stops
};

// Starts the root's consumer when the root's endpoint is a Source; nothing else.
std::shared_ptr<routeTree> newRouteTree(routableProtocol root, std::string identifier);

// Nodes of equal rank: every chunk goes to every sink node other than the one that read it.
class routeBridge : public routeTopology {
 public:
  explicit routeBridge(std::string identifier);

  bool hasNode(const std::string& name) const { return hasMember(name); }
  bool addNode(const routableProtocol& node, const std::string& name) {
    return addMember(node, name);
  }
  void removeNode(const std::string& name) { removeMember(name); }
  void stop() override;

  // Thread bodies.
  void consumeNode(routableProtocol node, const std::string& name) { consumeMember(node, name); }
  void feedNode(routableProtocol node, const std::string& name) { feedMember(node, name); }

 private:
  void route(const routeChunk& routed) override;
};

}  // namespace chanweave
