// Routing topologies over in-memory endpoints (and once over UDP): where chunks go, removal, stop,
// and the faults a stalled or failing member must not cause (deadlock, removing the wrong member,
// endless waits).
#include "route/route.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_endpoints.hpp"
#include "harness.hpp"
#include "protocols/udp.hpp"
#include "support/thread.hpp"

using namespace chanweave;
using namespace testing_support;

namespace {

// Wraps an endpoint as a route member. A refusal is recorded as a test failure, and the returned
// value is used regardless.
routableProtocol makeMember(const std::shared_ptr<Protocol>& endpoint, bool sink, bool source) {
  Result<routableProtocol> r = newRoutableProtocol(endpoint, sink, source);
  EXPECT_FALSE(r.err) << r.err.message();
  return r.value;
}

// A running tree: its processing thread is started as the namespace would.
std::shared_ptr<routeTree> startTree(const std::shared_ptr<Protocol>& root, bool sink, bool source,
                                     const std::string& id = "t") {
  // process runs on its own thread and the tree is returned at once; every test ends it with stop.
  auto tree = newRouteTree(makeMember(root, sink, source), id);
  spawn([tree] { tree->process(); });
  return tree;
}

std::shared_ptr<routeBridge> startBridge(const std::string& id = "b") {
  // Same pattern for a bridge. The default ids "t" and "b" appear in the log lines the tests
  // count.
  auto bridge = std::make_shared<routeBridge>(id);
  spawn([bridge] { bridge->process(); });
  return bridge;
}

// For example, numbered("q", 3) gives q0, q1, q2, in that order.
std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// An ASSERT failure here returns only from this helper, but it still marks the test as failed.
void injectAll(FakeBase& endpoint, const std::vector<std::string>& texts) {
  for (const auto& t : texts) ASSERT_TRUE(endpoint.inject(t));
}

}  // namespace

TEST(RoutableProtocol, RolesAgainstWhatTheEndpointImplements) {
  struct Case {
    const char* what;
    std::shared_ptr<Protocol> endpoint;
    bool sink, source;
    const char* error;  // nullptr: accepted
  };
  // The sink check runs before the source check, so a receiver asked to be both reports the
  // missing Sink interface. Asking for neither role is an error of its own.
  const Case cases[] = {
      {"receiver as sink", std::make_shared<FakeSource>("udp"), true, false,
       "udp protocol-instance does not implement the Sink interface"},
      {"receiver as both: the sink check comes first", std::make_shared<FakeSource>("udp"), true,
       true, "udp protocol-instance does not implement the Sink interface"},
      {"sender as source", std::make_shared<FakeSink>("udp"), false, true,
       "udp protocol-instance does not implement the Source interface"},
      {"no role at all", std::make_shared<FakeDuplex>("tcp"), false, false,
       "tcp protocol-instance is neither a source nor a sink"},
      {"receiver as source", std::make_shared<FakeSource>("udp"), false, true, nullptr},
      {"sender as sink", std::make_shared<FakeSink>("udp"), true, false, nullptr},
      {"duplex as both", std::make_shared<FakeDuplex>("serial"), true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<routableProtocol> r = newRoutableProtocol(c.endpoint, c.sink, c.source);
    if (c.error != nullptr) {
      EXPECT_EQ(r.err.message(), c.error);
      EXPECT_FALSE(static_cast<FakeBase&>(*c.endpoint).closed()) << "the caller decides that";
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value.useAsSink, c.sink);
    EXPECT_EQ(r.value.useAsSource, c.source);
    // A send queue of 32 chunks is made only for a sink member; a pure source member has none.
    EXPECT_EQ(r.value.sendChunks != nullptr, c.sink) << "a send queue exactly for a sink";
    if (c.sink) {
      EXPECT_EQ(r.value.sendChunks->capacity(), 32u);
    }
  }
}

// Members count as the same when they wrap the same endpoint object, whatever their roles. Two
// fresh endpoints of one kind differ even though nothing else tells them apart. Each member made
// as a sink still gets its own send queue.
TEST(RoutableProtocol, IdentityIsTheEndpointObject) {
  auto a = std::make_shared<FakeDuplex>();
  auto b = std::make_shared<FakeDuplex>();  // same kind, same "settings"
  routableProtocol a1 = makeMember(a, true, true);
  routableProtocol a2 = makeMember(a, true, false);
  routableProtocol b1 = makeMember(b, true, true);
  EXPECT_TRUE(a1.sameMember(a2));
  EXPECT_FALSE(a1.sameMember(b1));
  EXPECT_NE(a1.sendChunks, a2.sendChunks) << "every sink has a queue of its own";
}

// A duplex root with three leaves: one sink-only, one duplex and one source-only.
TEST(RouteTree, RootChunksReachEverySinkLeafOnceAndNeverTheRoot) {
  LogCapture log;
  auto root = std::make_shared<FakeDuplex>();
  auto tree = startTree(root, true, true);
  auto sinkA = std::make_shared<FakeSink>();
  auto sinkB = std::make_shared<FakeDuplex>();
  auto sourceOnly = std::make_shared<FakeDuplex>();
  ASSERT_TRUE(tree->addLeaf(makeMember(sinkA, true, false), "a"));
  ASSERT_TRUE(tree->addLeaf(makeMember(sinkB, true, true), "b"));
  ASSERT_TRUE(tree->addLeaf(makeMember(sourceOnly, false, true), "c"));
  // hasLeaf compares names exactly, so "A" does not find "a".
  EXPECT_TRUE(tree->hasLeaf("a"));
  EXPECT_FALSE(tree->hasLeaf("A"));

  auto texts = numbered("root-", 100);
  injectAll(*root, texts);
  // Each sink leaf receives all 100 root chunks, once each and in order.
  ASSERT_TRUE(sinkA->waitReceived(100));
  ASSERT_TRUE(sinkB->waitReceived(100));
  EXPECT_EQ(sinkA->received(), texts);
  EXPECT_EQ(sinkB->received(), texts);

  // A leaf chunk queued after all root chunks were handed out: the root's first and only chunk.
  ASSERT_TRUE(sourceOnly->inject("from-c"));
  ASSERT_TRUE(root->waitReceived(1));
  EXPECT_EQ(root->received(), std::vector<std::string>{"from-c"});
  EXPECT_TRUE(sourceOnly->received().empty()) << "a leaf that is only a source gets nothing";
  // Threads are started by role: one consumer per source member, the root included, and one feeder
  // per sink leaf, each logged once. So b, which has both roles, has both lines; a has only a
  // feeder and c only a consumer.
  for (const char* line :
       {"Processing chunks for tree t...", "Consuming chunks from root in tree t...",
        "Adding leaf a to tree t...", "Feeding chunks to leaf a in tree t...",
        "Consuming chunks from leaf b in tree t...", "Feeding chunks to leaf b in tree t...",
        "Consuming chunks from leaf c in tree t..."}) {
    EXPECT_EQ(log.count(line), 1u) << line;
  }
  EXPECT_EQ(log.count("Feeding chunks to leaf c"), 0u) << "no feeder for a member that is no sink";
  EXPECT_EQ(log.count("Consuming chunks from leaf a"), 0u) << "no consumer for a pure sink";
  tree->stop();
}

// Leaf chunks go to the root and to no leaf. The root's marker is then the first and only chunk
// each leaf receives, which shows a's fifty chunks reached neither b nor a itself.
TEST(RouteTree, LeafChunksReachTheRootOnly) {
  auto root = std::make_shared<FakeDuplex>();
  auto tree = startTree(root, true, true);
  auto a = std::make_shared<FakeDuplex>();
  auto b = std::make_shared<FakeDuplex>();
  ASSERT_TRUE(tree->addLeaf(makeMember(a, true, true), "a"));
  ASSERT_TRUE(tree->addLeaf(makeMember(b, true, true), "b"));

  auto texts = numbered("a-", 50);
  injectAll(*a, texts);
  ASSERT_TRUE(root->waitReceived(50));
  EXPECT_EQ(root->received(), texts);

  ASSERT_TRUE(root->inject("marker"));
  ASSERT_TRUE(a->waitReceived(1));
  ASSERT_TRUE(b->waitReceived(1));
  EXPECT_EQ(a->received(), std::vector<std::string>{"marker"}) << "no leaf gets leaf chunks";
  EXPECT_EQ(b->received(), std::vector<std::string>{"marker"});
  tree->stop();
}

// The root is not a sink, so chunks from the leaves have nowhere to go. All 2000 chunks on each
// leaf must still be accepted.
TEST(RouteTree, NonSinkRootDropsLeafChunksWhileLeafConsumersDrain) {
  auto root = std::make_shared<FakeSource>();
  auto tree = startTree(root, false, true);
  auto talker = std::make_shared<FakeDuplex>();
  auto listener = std::make_shared<FakeDuplex>();  // a source, but not used as one
  ASSERT_TRUE(tree->addLeaf(makeMember(talker, true, true), "talker"));
  ASSERT_TRUE(tree->addLeaf(makeMember(listener, true, false), "listener"));

  // Far more than every queue on the way holds: only draining consumers let these return.
  const int kMany = 2000;
  for (int i = 0; i < kMany; ++i) {
    ASSERT_TRUE(talker->inject("t"));
    ASSERT_TRUE(listener->inject("l"));
  }
  ASSERT_TRUE(root->inject("marker"));
  // Each leaf then receives only the root's marker, and none of the 4000 leaf chunks.
  ASSERT_TRUE(talker->waitReceived(1));
  ASSERT_TRUE(listener->waitReceived(1));
  EXPECT_EQ(talker->received(), std::vector<std::string>{"marker"});
  EXPECT_EQ(listener->received(), std::vector<std::string>{"marker"});
  tree->stop();
}

namespace {

// Shared by the feeder and direct cases. bad is a sink-only leaf whose sends fail, and good is a
// duplex leaf beside it. The first root chunk triggers bad's failure. Its removal must be logged
// once, Removing before Removed, with no "not present" line, and must close bad alone. Afterwards
// good still gets both root chunks and still reaches the root.
void failingLeafIsRemovedAlone(LogCapture& log, const std::shared_ptr<FakeDuplex>& root,
                               const std::shared_ptr<routeTree>& tree,
                               const std::shared_ptr<FakeSink>& bad) {
  auto good = std::make_shared<FakeDuplex>();
  ASSERT_TRUE(tree->addLeaf(makeMember(bad, true, false), "bad"));
  ASSERT_TRUE(tree->addLeaf(makeMember(good, true, true), "good"));

  ASSERT_TRUE(root->inject("one"));
  ASSERT_TRUE(log.waitFor("Removed leaf bad from tree t"));
  EXPECT_LT(log.indexOf("Removing leaf bad from tree t..."),
            log.indexOf("Removed leaf bad from tree t"));
  EXPECT_EQ(log.count("Removing leaf bad from tree t..."), 1u);
  EXPECT_EQ(log.count("Leaf bad was not present in tree t"), 0u);
  EXPECT_TRUE(bad->closed());
  EXPECT_FALSE(tree->hasLeaf("bad"));
  EXPECT_TRUE(tree->hasLeaf("good"));

  ASSERT_TRUE(root->inject("two"));
  ASSERT_TRUE(good->waitReceived(2));
  EXPECT_EQ(good->received(), (std::vector<std::string>{"one", "two"}));
  ASSERT_TRUE(good->inject("up"));
  ASSERT_TRUE(root->waitReceived(1));
  EXPECT_FALSE(good->closed());
  EXPECT_TRUE(tree->alive());
}

}  // namespace

// Whether the leaf's Send fails in its feeder or in routing's own direct send, that leaf alone is
// removed, once, and the tree goes on.
TEST(RouteTree, FailedLeafSendRemovesThatLeafAlone) {
  // The same check is run twice: once with the failure in the feeder's Send, and once in the
  // direct send that routing makes itself.
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct send" : "feeder's send");
    LogCapture log;
    auto root = std::make_shared<FakeDuplex>();
    auto tree = startTree(root, true, true);
    std::shared_ptr<FakeSink> bad;
    if (direct) {
      auto directBad = std::make_shared<FakeDirectSink>();
      directBad->failDirect();
      bad = directBad;
    } else {
      bad = std::make_shared<FakeSink>();
      bad->failSends();
    }
    failingLeafIsRemovedAlone(log, root, tree, bad);
    tree->stop();
  }
}

// A chunk a sink could not take at once goes to its feeder, and no later chunk overtakes it by
// being sent directly; once the feeder is idle again, chunks go directly once more.
TEST(RouteTree, ChunkLeftToTheFeederIsNotOvertakenByDirectSends) {
  // refuseDirect("q5") makes the direct send of q5 fail to take it, and holdSends keeps the
  // feeder's Send of q5 waiting. The root's queue emptying means q6 to q9 were routed while q5 was
  // still held.
  auto root = std::make_shared<FakeSource>();
  auto tree = startTree(root, false, true);
  auto leaf = std::make_shared<FakeDirectSink>();
  ASSERT_TRUE(tree->addLeaf(makeMember(leaf, true, false), "leaf"));
  leaf->refuseDirect("q5");
  leaf->holdSends();  // the feeder's Send of q5 waits

  injectAll(*root, numbered("q", 10));
  ASSERT_TRUE(leaf->waitSendsStarted(6));
  ASSERT_TRUE(eventually([&] { return root->chunkQueue()->size() == 0; }));
  leaf->releaseSends();
  ASSERT_TRUE(leaf->waitReceived(10));
  // After release all ten chunks arrive in order, and the direct list is only q0 to q4, so q6 to
  // q9 went through the feeder behind q5.
  EXPECT_EQ(leaf->received(), numbered("q", 10));
  EXPECT_EQ(leaf->direct(), numbered("q", 5));

  // Each poll injects another chunk, so once the feeder is idle some later chunk is sent directly
  // and the direct count passes five.
  ASSERT_TRUE(eventually([&] {
    root->inject("again");
    return leaf->direct().size() > 5;
  })) << "never sent directly again";
  tree->stop();
}

// A root whose Send fails stops the whole tree. A leaf chunk bound for the root triggers it, after
// which every member is closed and the tree is no longer alive.
TEST(RouteTree, FailedRootSendStopsTheTree) {
  LogCapture log;
  auto root = std::make_shared<FakeDuplex>();
  root->failSends();
  auto tree = startTree(root, true, true);
  auto a = std::make_shared<FakeDuplex>();
  auto b = std::make_shared<FakeSink>();
  ASSERT_TRUE(tree->addLeaf(makeMember(a, true, true), "a"));
  ASSERT_TRUE(tree->addLeaf(makeMember(b, true, false), "b"));

  ASSERT_TRUE(a->inject("up"));
  ASSERT_TRUE(log.waitFor("Stopping tree t..."));
  ASSERT_TRUE(a->waitClosed());
  ASSERT_TRUE(b->waitClosed());
  EXPECT_TRUE(root->closed());
  EXPECT_FALSE(tree->alive());
  // Leaves are cleared without the test waiting on it, hence eventually.
  EXPECT_TRUE(eventually([&] { return !tree->hasLeaf("a"); }));

  // After such a stop, addLeaf refuses the member, closes what it was handed and does not register
  // it.
  auto late = std::make_shared<FakeDuplex>();
  EXPECT_FALSE(tree->addLeaf(makeMember(late, true, true), "late"));
  EXPECT_TRUE(late->closed());
  EXPECT_FALSE(tree->hasLeaf("late"));
  EXPECT_EQ(log.count("Stopping tree t..."), 1u);
  tree->stop();  // the namespace's later stop: logged again
  EXPECT_EQ(log.count("Stopping tree t..."), 2u);
}

// Removing a name that was never added logs the attempt and then that the leaf was absent, in that
// order.
TEST(RouteTree, RemoveLeafOfAnAbsentNameReportsIt) {
  LogCapture log;
  auto tree = startTree(std::make_shared<FakeDuplex>(), true, true);
  tree->removeLeaf("ghost");
  int removing = log.indexOf("Removing leaf ghost from tree t...");
  ASSERT_GE(removing, 0);
  EXPECT_LT(removing, log.indexOf("Leaf ghost was not present in tree t"));
  tree->stop();
}

// With the root's Send held, the leaf's five chunks are already taken for routing when the leaf is
// removed. After release all five still reach the root in order, so removal keeps chunks already
// read from a leaf.
TEST(RouteTree, RemovedLeafStillForwardsWhatItHadRead) {
  auto root = std::make_shared<FakeDuplex>();
  auto tree = startTree(root, true, true);
  auto leaf = std::make_shared<FakeDuplex>();
  ASSERT_TRUE(tree->addLeaf(makeMember(leaf, true, true), "l"));
  root->holdSends();  // nothing moves past the root until released
  injectAll(*leaf, numbered("l-", 5));
  ASSERT_TRUE(root->waitSendsStarted(1));
  tree->removeLeaf("l");
  root->releaseSends();
  ASSERT_TRUE(root->waitReceived(5));
  EXPECT_EQ(root->received(), numbered("l-", 5));
  tree->stop();
}

// After stop, both add methods still log the attempt, then refuse, close the member and start no
// feeder. Removing an absent node after stop still reports it. A second stop logs its line again,
// two in all.
TEST(RouteTopology, AfterStopAddClosesWhatItIsGiven) {
  LogCapture log;
  auto tree = startTree(std::make_shared<FakeDuplex>(), true, true);
  auto bridge = startBridge();
  tree->stop();
  bridge->stop();

  auto leaf = std::make_shared<FakeDuplex>();
  EXPECT_FALSE(tree->addLeaf(makeMember(leaf, true, true), "x"));
  EXPECT_TRUE(leaf->closed());
  EXPECT_FALSE(tree->hasLeaf("x"));
  auto node = std::make_shared<FakeDuplex>();
  EXPECT_FALSE(bridge->addNode(makeMember(node, true, true), "y"));
  EXPECT_TRUE(node->closed());
  EXPECT_FALSE(bridge->hasNode("y"));
  EXPECT_EQ(log.count("Adding leaf x to tree t..."), 1u);
  EXPECT_EQ(log.count("Adding node y to bridge b..."), 1u);
  EXPECT_EQ(log.count("Feeding chunks"), 0u) << "no thread for a refused member";

  bridge->removeNode("y");
  EXPECT_TRUE(log.waitFor("Node y was not present in bridge b"));
  tree->stop();
  bridge->stop();
  EXPECT_TRUE(log.waitFor("Stopping tree t...", kWait, 2));
  EXPECT_TRUE(log.waitFor("Stopping bridge b...", kWait, 2));
}

// Stop closes the root, the leaves and the nodes exactly once, and leaves no member registered.
TEST(RouteTopology, StopClosesEveryMember) {
  auto root = std::make_shared<FakeDuplex>();
  auto tree = startTree(root, true, true);
  auto leaf = std::make_shared<FakeDuplex>();
  ASSERT_TRUE(tree->addLeaf(makeMember(leaf, true, true), "l"));
  auto bridge = startBridge();
  auto node = std::make_shared<FakeSource>();
  ASSERT_TRUE(bridge->addNode(makeMember(node, false, true), "n"));
  tree->stop();
  bridge->stop();
  EXPECT_TRUE(root->closed());
  EXPECT_EQ(leaf->closes(), 1) << "a member is closed once, so its Close logs once";
  EXPECT_EQ(node->closes(), 1);
  EXPECT_FALSE(tree->hasLeaf("l"));
  EXPECT_FALSE(bridge->hasNode("n"));
}

// removeLeaf closes the leaf, and a later stop must not close it a second time.
TEST(RouteTopology, RemovalClosesTheMemberOnce) {
  auto tree = startTree(std::make_shared<FakeDuplex>(), true, true);
  auto leaf = std::make_shared<FakeDuplex>();
  ASSERT_TRUE(tree->addLeaf(makeMember(leaf, true, true), "l"));
  tree->removeLeaf("l");
  EXPECT_EQ(leaf->closes(), 1);
  EXPECT_FALSE(tree->hasLeaf("l"));
  tree->stop();
  EXPECT_EQ(leaf->closes(), 1);
}

// Five nodes: three duplex, one sink-only and one source-only.
TEST(RouteBridge, ChunksGoToEveryOtherSinkNodeNeverBackToTheirSource) {
  LogCapture log;
  auto bridge = startBridge();
  // Three endpoints of one kind with the same settings are three members.
  auto a = std::make_shared<FakeDuplex>("udp");
  auto b = std::make_shared<FakeDuplex>("udp");
  auto c = std::make_shared<FakeDuplex>("udp");
  auto listenerOnly = std::make_shared<FakeDuplex>("udp");
  auto talkerOnly = std::make_shared<FakeDuplex>("udp");
  ASSERT_TRUE(bridge->addNode(makeMember(a, true, true), "a"));
  ASSERT_TRUE(bridge->addNode(makeMember(b, true, true), "b"));
  ASSERT_TRUE(bridge->addNode(makeMember(c, true, true), "c"));
  ASSERT_TRUE(bridge->addNode(makeMember(listenerOnly, true, false), "listener"));
  ASSERT_TRUE(bridge->addNode(makeMember(talkerOnly, false, true), "talker"));

  // One at a time: chunks of different consumers have no order among themselves.
  ASSERT_TRUE(a->inject("from-a"));
  ASSERT_TRUE(b->waitReceived(1));
  ASSERT_TRUE(listenerOnly->inject("from-listener"));  // read and dropped: not a source
  ASSERT_TRUE(c->inject("from-c"));
  ASSERT_TRUE(a->waitReceived(1));
  ASSERT_TRUE(talkerOnly->inject("from-talker"));
  ASSERT_TRUE(a->waitReceived(2));
  ASSERT_TRUE(b->waitReceived(3));
  ASSERT_TRUE(c->waitReceived(2));
  ASSERT_TRUE(listenerOnly->waitReceived(3));
  // Tracing each chunk to every other sink: "from-a" goes to b, c and listener. "from-listener"
  // goes nowhere. "from-c" goes to a, b and listener. "from-talker" goes to a, b, c and listener.
  // That gives a two, b three, c two, listener three and talker none.
  EXPECT_EQ(a->received(), (std::vector<std::string>{"from-c", "from-talker"}));
  EXPECT_EQ(b->received(), (std::vector<std::string>{"from-a", "from-c", "from-talker"}));
  EXPECT_EQ(c->received(), (std::vector<std::string>{"from-a", "from-talker"}));
  EXPECT_EQ(listenerOnly->received(),
            (std::vector<std::string>{"from-a", "from-c", "from-talker"}));
  EXPECT_TRUE(talkerOnly->received().empty());
  // One processing line, one consumer line and one feeder line per duplex node, and no feeder for
  // the source-only talker.
  EXPECT_EQ(log.count("Processing chunks for bridge b..."), 1u);
  EXPECT_EQ(log.count("Consuming chunks from node a in bridge b..."), 1u);
  EXPECT_EQ(log.count("Feeding chunks to node a in bridge b..."), 1u);
  EXPECT_EQ(log.count("Feeding chunks to node talker"), 0u);
  bridge->stop();
}

// A lone node's 20 chunks have no other sink to go to, so the only thing it ever receives is the
// talker's marker, checked after stop.
TEST(RouteBridge, ASingleNodeDeliversNothing) {
  auto bridge = startBridge();
  auto only = std::make_shared<FakeDuplex>();
  ASSERT_TRUE(bridge->addNode(makeMember(only, true, true), "only"));
  injectAll(*only, numbered("self-", 20));
  // A node that is only a source: the only sink stays the lonely node, which gets the marker.
  auto talker = std::make_shared<FakeSource>();
  ASSERT_TRUE(bridge->addNode(makeMember(talker, false, true), "talker"));
  ASSERT_TRUE(talker->inject("marker"));
  ASSERT_TRUE(only->waitReceived(1));
  bridge->stop();
  EXPECT_EQ(only->received(), std::vector<std::string>{"marker"});
}

// Chunk "1" from a triggers bad's failure and its single removal. Then a's chunks still reach b
// (both "1" and "2"), and b's chunk still reaches a.
TEST(RouteBridge, FailedNodeSendRemovesThatNodeAlone) {
  LogCapture log;
  auto bridge = startBridge();
  auto bad = std::make_shared<FakeSink>();
  bad->failSends();
  auto a = std::make_shared<FakeDuplex>();
  auto b = std::make_shared<FakeDuplex>();
  ASSERT_TRUE(bridge->addNode(makeMember(bad, true, false), "bad"));
  ASSERT_TRUE(bridge->addNode(makeMember(a, true, true), "a"));
  ASSERT_TRUE(bridge->addNode(makeMember(b, true, true), "b"));
  ASSERT_TRUE(a->inject("1"));
  ASSERT_TRUE(log.waitFor("Removed node bad from bridge b"));
  EXPECT_EQ(log.count("Removing node bad from bridge b..."), 1u);
  ASSERT_TRUE(a->inject("2"));
  ASSERT_TRUE(b->waitReceived(2));
  ASSERT_TRUE(b->inject("3"));
  ASSERT_TRUE(a->waitReceived(1));
  EXPECT_TRUE(bridge->hasNode("a"));
  EXPECT_FALSE(bridge->hasNode("bad"));
  bridge->stop();
}

// A leaf's Send fails while the processing thread waits for room in that leaf's full send queue
// (holding the read lock): the feeder's removal must still get through.
TEST(RouteMends, FailingFeederDoesNotDeadlockTheProcessingThread) {
  LogCapture log;
  auto root = std::make_shared<FakeSource>();
  auto tree = startTree(root, false, true);
  auto failing = std::make_shared<FakeSink>();
  auto healthy = std::make_shared<FakeSink>();
  // Together these make the first Send wait, and then fail once it is released.
  failing->holdSends();
  failing->failSends();
  routableProtocol failingMember = makeMember(failing, true, false);
  ASSERT_TRUE(tree->addLeaf(failingMember, "failing"));
  ASSERT_TRUE(tree->addLeaf(makeMember(healthy, true, false), "healthy"));

  auto texts = numbered("c", 40);  // one in Send, 32 queued, the next one waits for room
  injectAll(*root, texts);
  ASSERT_TRUE(failing->waitSendsStarted(1));
  // The failing leaf's send queue at its capacity of 32 puts the processing thread in the wait for
  // room.
  ASSERT_TRUE(eventually([&] { return failingMember.sendChunks->size() == 32; }));
  failing->releaseSends();  // that Send now fails

  ASSERT_TRUE(log.waitFor("Removed leaf failing from tree t")) << "deadlocked";
  ASSERT_TRUE(healthy->waitReceived(40));
  EXPECT_EQ(healthy->received(), texts) << "the healthy leaf misses nothing";
  tree->stop();
}

// A feeder whose Send fails after its leaf was replaced under the same name removes only the
// leaf it served.
TEST(RouteMends, FailingFeederRemovesOnlyItsOwnMember) {
  LogCapture log;
  auto root = std::make_shared<FakeSource>();
  auto tree = startTree(root, false, true);
  auto older = std::make_shared<FakeSink>();
  older->holdSends();
  // older's Send of "first" is held, so its feeder is still inside Send when older is replaced.
  ASSERT_TRUE(tree->addLeaf(makeMember(older, true, false), "x"));
  ASSERT_TRUE(root->inject("first"));
  ASSERT_TRUE(older->waitSendsStarted(1));

  auto newer = std::make_shared<FakeSink>();
  ASSERT_TRUE(tree->addLeaf(makeMember(newer, true, false), "x"));  // closes older: its Send fails
  // The stale feeder's removal finds no leaf x of its own and logs it as absent. Nothing is logged
  // as removed, and the new x stays open and registered.
  ASSERT_TRUE(log.waitFor("Leaf x was not present in tree t"));
  EXPECT_EQ(log.count("Removed leaf x from tree t"), 0u);
  EXPECT_TRUE(tree->hasLeaf("x"));
  EXPECT_FALSE(newer->closed());
  // newer gets only "second", because "first" went to the leaf it replaced.
  ASSERT_TRUE(root->inject("second"));
  ASSERT_TRUE(newer->waitReceived(1));
  EXPECT_EQ(newer->received(), std::vector<std::string>{"second"});
  tree->stop();
}

// A peer that stops reading: its member's queue is full and the processing thread waits on it
// while holding the read lock. Removing that member, or stopping, must still return promptly.
TEST(RouteMends, RemovingAStalledLeafCompletesAndUnblocksTheTree) {
  LogCapture log;
  auto root = std::make_shared<FakeSource>();
  auto tree = startTree(root, false, true);
  auto stalled = std::make_shared<FakeSink>();
  auto healthy = std::make_shared<FakeSink>();
  stalled->holdSends();
  routableProtocol stalledMember = makeMember(stalled, true, false);
  ASSERT_TRUE(tree->addLeaf(stalledMember, "stalled"));
  ASSERT_TRUE(tree->addLeaf(makeMember(healthy, true, false), "healthy"));
  // Sixty chunks fill stalled's 32-chunk send queue and leave the processing thread waiting on it.
  auto texts = numbered("c", 60);
  injectAll(*root, texts);
  ASSERT_TRUE(eventually([&] { return stalledMember.sendChunks->size() == 32; }));

  // completesWithin bounds how long removeLeaf may take. Afterwards the stalled endpoint is closed
  // and the healthy leaf gets all 60 chunks in order.
  ASSERT_TRUE(completesWithin([tree] { tree->removeLeaf("stalled"); }));
  EXPECT_TRUE(stalled->closed());
  EXPECT_FALSE(tree->hasLeaf("stalled"));
  ASSERT_TRUE(healthy->waitReceived(60)) << "the rest of the tree moves again";
  EXPECT_EQ(healthy->received(), texts);
  tree->stop();
}

// The same stall for a tree and for a bridge: stop must return within the bound and close both the
// source and the stalled member.
TEST(RouteMends, StoppingWithAStalledMemberCompletes) {
  for (bool useBridge : {false, true}) {
    SCOPED_TRACE(useBridge ? "bridge" : "tree");
    auto source = std::make_shared<FakeSource>();
    auto stalled = std::make_shared<FakeSink>();
    stalled->holdSends();
    routableProtocol stalledMember = makeMember(stalled, true, false);
    std::shared_ptr<routeTopology> topology;
    if (useBridge) {
      auto bridge = startBridge();
      ASSERT_TRUE(bridge->addNode(makeMember(source, false, true), "source"));
      ASSERT_TRUE(bridge->addNode(stalledMember, "stalled"));
      topology = bridge;
    } else {
      auto tree = startTree(source, false, true);
      ASSERT_TRUE(tree->addLeaf(stalledMember, "stalled"));
      topology = tree;
    }
    injectAll(*source, numbered("c", 40));
    ASSERT_TRUE(eventually([&] { return stalledMember.sendChunks->size() == 32; }));
    ASSERT_TRUE(completesWithin([topology] { topology->stop(); }));
    EXPECT_TRUE(stalled->closed());
    EXPECT_TRUE(source->closed());
  }
}

// A consumer blocked on the full route queue when the queue closes drops its chunk and ends, even
// when its endpoint still has chunks queued.
TEST(RouteMends, ConsumerMeetingTheClosedRouteQueueEnds) {
  auto root = std::make_shared<FakeSink>();
  root->holdSends();  // the first chunk's router waits in the root's Send; the route queue fills
  // The root is a sink only, so leaf chunks are routed to it and nothing is read from it.
  auto tree = startTree(root, true, false);
  auto first = std::make_shared<FakeSource>();
  auto chatty = std::make_shared<FakeSource>();
  // chatty is set to keep its chunk queue open through Close, so its consumer cannot end for lack
  // of chunks; only the closed route queue can end it.
  chatty->keepQueueOpenOnClose();
  ASSERT_TRUE(tree->addLeaf(makeMember(first, false, true), "first"));
  ASSERT_TRUE(tree->addLeaf(makeMember(chatty, false, true), "chatty"));

  ASSERT_TRUE(first->inject("first"));
  ASSERT_TRUE(root->waitSendsStarted(1));
  // The processing thread holds one (waiting for that router), 256 fill the route queue, one more
  // is held by the blocked consumer, 10 stay behind.
  injectAll(*chatty, numbered("q", 268));
  // Ten left means the consumer has taken 258 of the 268 chunks and is blocked putting the last of
  // them.
  ASSERT_TRUE(eventually([&] { return chatty->chunkQueue()->size() == 10; }));

  // Stopping closes the root (its Send fails, the processing thread ends without draining) and
  // the route queue. Once every thread of the tree has ended, only this test holds the endpoint.
  tree->stop();
  // Dropping the test's tree reference leaves only the tree's threads able to hold chatty, so a
  // use count of 1 proves they have all ended.
  tree.reset();
  ASSERT_TRUE(eventually([&] { return chatty.use_count() == 1; }))
      << "the consumer is still running";
  // Ten still queued shows the consumer took nothing after the route queue closed.
  EXPECT_EQ(chatty->chunkQueue()->size(), 10u) << "nothing taken after the route queue closed";
  // The test closes the queue it kept open itself.
  chatty->chunkQueue()->close();
}

// The same topologies over real UDP endpoints: a receiver root fans out to two senders, and a
// bridge of two receivers and two senders relays every datagram to both senders once.
TEST(RouteOverUdp, TreeAndBridgeRelayDatagrams) {
  int peer1 = udpSocket();
  int peer2 = udpSocket();
  int client = udpSocket();
  // Each sender binds an ephemeral local port and targets one peer socket. Each receiver listens
  // on a free port, which it reports through its argument.
  auto sender = [](int peer) {
    auto made = NewProtocolUDPSender("127.0.0.1", 0, {{"127.0.0.1", localPort(peer)}});
    EXPECT_FALSE(made.err) << made.err.message();
    return std::static_pointer_cast<Protocol>(made.value);
  };
  auto receiver = [](uint16_t& port) {
    port = freeUdpPort();
    auto made = NewProtocolUDPReceiver("127.0.0.1", port);
    EXPECT_FALSE(made.err) << made.err.message();
    return std::static_pointer_cast<Protocol>(made.value);
  };

  uint16_t rootPort = 0;
  // The receiver root is a source only, so a datagram sent to it fans out to both sender leaves.
  auto tree = startTree(receiver(rootPort), false, true);
  ASSERT_TRUE(tree->addLeaf(makeMember(sender(peer1), true, false), "one"));
  ASSERT_TRUE(tree->addLeaf(makeMember(sender(peer2), true, false), "two"));
  sendUdp(client, "127.0.0.1", rootPort, "down");
  EXPECT_EQ(recvUdp(peer1), "down");
  EXPECT_EQ(recvUdp(peer2), "down");
  tree->stop();

  uint16_t inA = 0;
  uint16_t inB = 0;
  // Receivers are source-only and senders sink-only, so each datagram reaches both senders once
  // and no receiver.
  auto bridge = startBridge();
  ASSERT_TRUE(bridge->addNode(makeMember(receiver(inA), false, true), "inA"));
  ASSERT_TRUE(bridge->addNode(makeMember(receiver(inB), false, true), "inB"));
  ASSERT_TRUE(bridge->addNode(makeMember(sender(peer1), true, false), "out1"));
  ASSERT_TRUE(bridge->addNode(makeMember(sender(peer2), true, false), "out2"));
  sendUdp(client, "127.0.0.1", inA, "via-a");
  EXPECT_EQ(recvUdp(peer1), "via-a");
  EXPECT_EQ(recvUdp(peer2), "via-a");
  sendUdp(client, "127.0.0.1", inB, "via-b");
  EXPECT_EQ(recvUdp(peer1), "via-b");
  EXPECT_EQ(recvUdp(peer2), "via-b");
  bridge->stop();
  // Nothing may come back to the sending client within 100 ms.
  EXPECT_TRUE(quietFor(client, std::chrono::milliseconds(100))) << "nothing goes back";
  for (int fd : {peer1, peer2, client}) ::close(fd);
}
