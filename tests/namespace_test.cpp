// Tree and bridge namespaces over in-memory endpoints: members by name through a factory,
// deadlines and their expiry, stop, and the namespace index.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fake_endpoints.hpp"
#include "harness.hpp"
#include "route/namespaces.hpp"

using namespace chanweave;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Tests drive expiry by calling expiredMembers and expireMember directly, so the thread's single
// scan at start does not interfere.
constexpr int64_t kRarely = 3600;  // the expiry thread scans once at start, then sleeps

// A factory that hands out endpoint and counts its calls.
MemberFactory factoryOf(std::shared_ptr<Protocol> endpoint,
                        std::shared_ptr<std::atomic<int>> calls) {
  // Each call hands out the same endpoint. The shared counter shows whether SetMember used this
  // factory.
  return [endpoint, calls]() -> Result<ProtocolPtr> {
    ++*calls;
    return endpoint;
  };
}

std::shared_ptr<std::atomic<int>> counter() { return std::make_shared<std::atomic<int>>(0); }

// Builds a new endpoint on every call, for tests that never look at the endpoint.
MemberFactory freshDuplex() {
  return []() -> Result<ProtocolPtr> { return ProtocolPtr(std::make_shared<FakeDuplex>()); };
}

}  // namespace

TEST(Namespace, NewMemberIsAddedOnceAndRenewedByLaterCalls) {
  LogCapture log;
  auto ns = newNamespaceBridge(kRarely, "n");
  auto endpoint = std::make_shared<FakeDuplex>();
  auto calls = counter();

  // before and after bound the clock reading SetMember used, so the deadline must lie in [before +
  // 30, after + 30].
  int64_t before = unixSeconds();
  // An empty Error converts to false, so EXPECT_FALSE means success.
  EXPECT_FALSE(ns->SetMember("m", factoryOf(endpoint, calls), true, true, 30));
  int64_t after = unixSeconds();
  EXPECT_EQ(*calls, 1);
  EXPECT_TRUE(ns->rb->hasNode("m"));
  int added = log.indexOf("Added member m to namespace n");
  ASSERT_GE(added, 0);
  EXPECT_LT(added, log.indexOf("Dynamic member m has been renewed for 30 seconds"));
  ASSERT_TRUE(ns->deadline("m"));
  EXPECT_GE(*ns->deadline("m"), before + 30);
  EXPECT_LE(*ns->deadline("m"), after + 30);

  // A renewal: no factory, no second addition, only the renewal line.
  auto other = std::make_shared<FakeSink>();
  // The name already exists, so the call only renews. This factory and the new roles are ignored,
  // and the deadline moves by 45 seconds.
  EXPECT_FALSE(ns->SetMember("m", factoryOf(other, calls), true, false, 45));
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(log.count("Added member m to namespace n"), 1u);
  EXPECT_EQ(log.count("Dynamic member m has been renewed for 45 seconds"), 1u);

  // Expiration 0 for an existing member changes nothing and says nothing, whatever the roles.
  int64_t deadline = *ns->deadline("m");
  // Expiration 0 on an existing member keeps the old deadline and writes no line.
  EXPECT_FALSE(ns->SetMember("m", factoryOf(other, calls), false, true, 0));
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(log.count("Added member"), 1u);
  EXPECT_EQ(log.count("has been renewed"), 2u);
  EXPECT_EQ(ns->deadline("m"), deadline);
  EXPECT_FALSE(endpoint->closed());
  ns->stop();
}

// Two failures: one from the factory, one from an endpoint that cannot take the sink role. Neither
// leaves a node, a deadline or a log line.
TEST(Namespace, FailuresComeBackUnchangedAndLeaveNoTrace) {
  LogCapture log;
  auto ns = newNamespaceBridge(kRarely, "n");

  auto calls = counter();
  MemberFactory failing = [calls]() -> Result<ProtocolPtr> {
    ++*calls;
    return Error("unsupported protocol: ftp");
  };
  Error err = ns->SetMember("f", failing, true, true, 30);
  EXPECT_EQ(err.message(), "unsupported protocol: ftp");
  EXPECT_EQ(*calls, 1);

  auto receiver = std::make_shared<FakeSource>("udp");
  err = ns->SetMember("r", factoryOf(receiver, calls), true, false, 30);
  EXPECT_EQ(err.message(), "udp protocol-instance does not implement the Sink interface");
  // The namespace closes an endpoint it built but could not use.
  EXPECT_TRUE(receiver->closed());

  for (const char* name : {"f", "r"}) {
    EXPECT_FALSE(ns->deadline(name)) << name;
    EXPECT_FALSE(ns->rb->hasNode(name)) << name;
  }
  EXPECT_EQ(log.count("Added member"), 0u);
  EXPECT_EQ(log.count("has been renewed"), 0u);
  ns->stop();
}

// A sink-only root asked to also be a source is refused. The root stays open for its owner, and no
// processing or consuming thread is started.
TEST(Namespace, TreeRootThatCannotTakeItsRolesStartsNothing) {
  LogCapture log;
  auto sender = std::make_shared<FakeSink>("udp");
  auto made = newNamespaceTree(sender, "n", true, true, kRarely);
  EXPECT_EQ(made.err.message(), "udp protocol-instance does not implement the Source interface");
  EXPECT_FALSE(made.value);
  EXPECT_FALSE(sender->closed());
  EXPECT_EQ(log.count("Processing chunks"), 0u);
  EXPECT_EQ(log.count("Consuming chunks"), 0u);
}

TEST(Namespace, TreeNamespaceRelaysThroughItsTree) {
  auto root = std::make_shared<FakeDuplex>();
  auto made = newNamespaceTree(root, "n", true, true, kRarely);
  ASSERT_FALSE(made.err);
  auto ns = made.value;
  auto leaf = std::make_shared<FakeDuplex>();
  auto calls = counter();
  // Expiration 0 makes a static member, with no deadline.
  ASSERT_FALSE(ns->SetMember("leaf", factoryOf(leaf, calls), true, true, 0));
  EXPECT_FALSE(ns->deadline("leaf")) << "a static member has no deadline";
  ASSERT_TRUE(root->inject("down"));
  ASSERT_TRUE(leaf->waitReceived(1));
  ASSERT_TRUE(leaf->inject("up"));
  ASSERT_TRUE(root->waitReceived(1));
  ns->stop();
  // stop closes the root and every member.
  EXPECT_TRUE(root->closed());
  EXPECT_TRUE(leaf->closed());
}

// Deadline D: a scan that reads D keeps the member, one that reads D + 1 removes it, with the
// lines in order. A static member given an expiration expires the same way.
TEST(NamespaceExpiry, StrictlyAfterTheDeadline) {
  LogCapture log;
  auto ns = newNamespaceBridge(kRarely, "n");
  // m first joins with no deadline. A second call with expiration 5 gives the existing member a
  // deadline.
  ASSERT_FALSE(ns->SetMember("m", freshDuplex(), true, true, 0));
  ASSERT_FALSE(ns->SetMember("m", freshDuplex(), true, true, 5));
  int64_t d = *ns->deadline("m");

  // A deadline counts as passed only when the scan time is greater than it: d keeps m, d + 1 lists
  // it. expireMember returns whether it removed the member.
  EXPECT_TRUE(ns->expiredMembers(d).empty());
  EXPECT_FALSE(ns->expireMember("m", d));
  EXPECT_EQ(ns->expiredMembers(d + 1), std::vector<std::string>{"m"});
  EXPECT_TRUE(ns->expireMember("m", d + 1));
  EXPECT_FALSE(ns->deadline("m"));
  ASSERT_TRUE(log.waitFor("Removed node m from bridge n"));
  // Expiry is logged first, then the namespace removal, then the bridge removal start and end.
  std::vector<std::string> order = {
      "Dynamic member m in namespace n has expired",
      "Removing member m from namespace n...",
      "Removing node m from bridge n...",
      "Removed node m from bridge n",
  };
  for (size_t i = 1; i < order.size(); ++i) {
    EXPECT_LT(log.indexOf(order[i - 1]), log.indexOf(order[i])) << order[i];
  }
  EXPECT_FALSE(ns->rb->hasNode("m"));
  ns->stop();
}

// The same rule with the namespace's own expiry thread, scanning without pause (interval 0):
// scans run throughout the second D and none of them removes the member.
TEST(NamespaceExpiry, ExpiryThreadKeepsTheMemberAtDAndRemovesItAtDPlusOne) {
  LogCapture log;
  // Interval 0 makes the namespace's thread scan continuously, so any early removal would show up
  // within the test.
  auto ns = newNamespaceBridge(0, "fast");
  int64_t set = 0;
  // Retries until the clock reads the same second before and after SetMember, which fixes the
  // deadline at set + 1.
  do {  // a renewal within one known second
    set = unixSeconds();
    ASSERT_FALSE(ns->SetMember("m", freshDuplex(), true, true, 1));
  } while (unixSeconds() != set);
  const int64_t d = set + 1;
  ASSERT_EQ(ns->deadline("m"), d);

  for (;;) {
    size_t expired = log.count("Dynamic member m in namespace fast has expired");
    if (unixSeconds() > d) break;  // read after the count: an expiry already logged read > D too
    ASSERT_EQ(expired, 0u) << "removed while the clock read " << d;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(log.waitFor("Dynamic member m in namespace fast has expired"));
  ASSERT_TRUE(log.waitFor("Removed node m from bridge fast"));
  // Continuous scans still log exactly one expiry.
  EXPECT_EQ(log.count("has expired"), 1u);
  ns->stop();
}

// A renewal that arrives between a scan and the removal keeps the member.
TEST(NamespaceExpiry, RenewalAfterTheScanKeepsTheMember) {
  LogCapture log;
  auto ns = newNamespaceBridge(kRarely, "n");
  auto endpoint = std::make_shared<FakeDuplex>();
  auto calls = counter();
  ASSERT_FALSE(ns->SetMember("m", factoryOf(endpoint, calls), true, true, 5));
  // Any time past the deadline makes m appear expired in a scan.
  int64_t scanTime = *ns->deadline("m") + 1;
  ASSERT_EQ(ns->expiredMembers(scanTime), std::vector<std::string>{"m"});

  ASSERT_FALSE(ns->SetMember("m", factoryOf(endpoint, calls), true, true, 3000));  // renewal
  // expireMember checks the deadline again against the scan time. After the renewal, the deadline
  // is about now + 3000, past scanTime, so nothing is removed.
  EXPECT_FALSE(ns->expireMember("m", scanTime));
  EXPECT_EQ(log.count("has expired"), 0u);
  EXPECT_EQ(log.count("Removing member m"), 0u);
  EXPECT_TRUE(ns->rb->hasNode("m"));
  EXPECT_FALSE(endpoint->closed());
  EXPECT_GE(*ns->deadline("m"), scanTime);
  ns->stop();
}

// A member that left the topology by itself keeps its deadline; a renewal brings it back.
TEST(NamespaceExpiry, MemberRemovedByAFailedSendComesBackAtItsRenewal) {
  LogCapture log;
  auto ns = newNamespaceBridge(kRarely, "n");
  auto talker = std::make_shared<FakeSource>();
  auto broken = std::make_shared<FakeSink>();
  broken->failSends();
  auto calls = counter();
  ASSERT_FALSE(ns->SetMember("talker", factoryOf(talker, calls), false, true, 0));
  ASSERT_FALSE(ns->SetMember("m", factoryOf(broken, calls), true, false, 60));
  ASSERT_TRUE(talker->inject("x"));
  // The failed Send took m out of the bridge, but its deadline stays in the namespace.
  ASSERT_TRUE(log.waitFor("Removed node m from bridge n"));
  EXPECT_TRUE(ns->deadline("m"));

  auto fresh = std::make_shared<FakeSink>();
  ASSERT_FALSE(ns->SetMember("m", factoryOf(fresh, calls), true, false, 60));
  // Three factory calls: talker, broken, and fresh. The renewal of a name the bridge no longer
  // holds builds and adds a new endpoint.
  EXPECT_EQ(*calls, 3);
  EXPECT_EQ(log.count("Added member m to namespace n"), 2u);
  ASSERT_TRUE(talker->inject("y"));
  ASSERT_TRUE(fresh->waitReceived(1));
  ns->stop();
}

// After its root's Send failed the tree has stopped by itself: a new member is refused with an
// error naming the namespace, and its endpoint is closed.
TEST(Namespace, TreeStoppedByItselfRefusesNewMembersWithAnError) {
  LogCapture log;
  auto root = std::make_shared<FakeDuplex>();
  root->failSends();
  auto made = newNamespaceTree(root, "n", true, true, kRarely);
  ASSERT_FALSE(made.err);
  auto ns = made.value;
  auto leaf = std::make_shared<FakeDuplex>();
  auto calls = counter();
  ASSERT_FALSE(ns->SetMember("leaf", factoryOf(leaf, calls), true, true, 0));
  // The leaf's chunk goes to the root, whose Send fails, and the tree stops itself and closes its
  // members.
  ASSERT_TRUE(leaf->inject("up"));
  ASSERT_TRUE(log.waitFor("Stopping tree n..."));
  ASSERT_TRUE(leaf->waitClosed());

  auto late = std::make_shared<FakeDuplex>();
  Error err = ns->SetMember("late", factoryOf(late, calls), true, true, 60);
  // The stopped tree refuses the new member with an error naming the namespace, and closes its
  // endpoint.
  EXPECT_EQ(err.message(), "namespace n has stopped");
  EXPECT_TRUE(late->closed());
  EXPECT_EQ(log.count("Added member late"), 0u);
  EXPECT_FALSE(ns->deadline("late"));
  EXPECT_TRUE(ns->alive()) << "the namespace itself lives on";
  ns->stop();
}

TEST(Namespace, StoppedNamespaceAcceptsNothingQuietly) {
  LogCapture log;
  auto ns = newNamespaceBridge(kRarely, "n");
  ASSERT_FALSE(ns->SetMember("m", freshDuplex(), true, true, 60));
  ns->stop();
  EXPECT_EQ(log.count("Stopping namespace n..."), 1u);
  // Once more from the processing thread, when it has drained the route queue.
  ASSERT_TRUE(log.waitFor("Stopping bridge n...", kWait, 2));
  EXPECT_FALSE(ns->deadline("m"));
  EXPECT_FALSE(ns->alive());

  auto calls = counter();
  auto endpoint = std::make_shared<FakeDuplex>();
  // After stop, SetMember returns success without calling the factory or logging.
  EXPECT_FALSE(ns->SetMember("x", factoryOf(endpoint, calls), true, true, 60));
  EXPECT_EQ(*calls, 0);
  EXPECT_EQ(log.count(" x "), 0u) << "no line about the refused member";
  EXPECT_FALSE(ns->deadline("x"));

  // The bridge no longer holds m, so removing it only logs that it was not present.
  ns->RemoveMember("m");
  EXPECT_TRUE(log.waitFor("Node m was not present in bridge n"));
  ns->stop();
  // stop logs again on each call, so two calls give two "Stopping namespace" lines.
  EXPECT_EQ(log.count("Stopping namespace n..."), 2u);
}

namespace {

// Does nothing but count stop calls, so the index tests can see how often each namespace was
// stopped.
class CountingNamespace : public Namespace {
 public:
  void RemoveMember(const std::string&) override {}
  Error SetMember(const std::string&, const MemberFactory&, bool, bool, int64_t) override {
    return {};
  }
  void stop() override { ++stops; }
  std::atomic<int> stops{0};
};

}  // namespace

TEST(NamespaceIndexTest, StopStopsEveryNamespaceOnceAndEmptiesTheIndex) {
  LogCapture log;
  NamespaceIndex index;
  // Stop on an empty index writes no line.
  index.Stop();
  EXPECT_TRUE(log.lines().empty()) << "an empty index stops quietly";

  auto one = newNamespaceBridge(kRarely, "one");
  auto two = newNamespaceBridge(kRarely, "two");
  // The arguments after the name are: dynamic members allowed, maximum expiration, protocols with
  // roles, and the two role permissions. lookup returns them as given.
  index.setNamespace(one, "one", false, 3600, {}, false, false);
  index.setNamespace(two, "two", true, 60, {{"udp", {"sender"}}}, true, false);
  auto entry = index.lookup("two");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->ns, two);
  EXPECT_EQ(entry->dynamicMembersMaxExpiration, 60);
  EXPECT_EQ(entry->allowedDynamicProtocolsWithRoles.at("udp"), std::vector<std::string>{"sender"});
  EXPECT_FALSE(index.lookup("Two")) << "names are case-sensitive";

  // Stop stops each namespace, logging one line per namespace, and leaves the index empty.
  index.Stop();
  EXPECT_EQ(index.size(), 0u);
  EXPECT_FALSE(index.lookup("one"));
  EXPECT_EQ(log.count("Stopping namespace one..."), 1u);
  EXPECT_EQ(log.count("Stopping namespace two..."), 1u);
}

TEST(NamespaceIndexTest, ReplacingANameStopsTheOldNamespaceFirst) {
  NamespaceIndex index;
  auto old = std::make_shared<CountingNamespace>();
  auto replacement = std::make_shared<CountingNamespace>();
  index.setNamespace(old, "n", false, 1, {}, false, false);
  // Setting an existing name stops the old namespace at once. Index Stop later reaches only the
  // replacement, so each is stopped exactly once.
  index.setNamespace(replacement, "n", false, 2, {}, false, false);
  EXPECT_EQ(old->stops, 1);
  EXPECT_EQ(replacement->stops, 0);
  EXPECT_EQ(index.lookup("n")->ns, replacement);
  index.Stop();
  EXPECT_EQ(old->stops, 1);
  EXPECT_EQ(replacement->stops, 1);
}
