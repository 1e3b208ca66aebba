// The connection cap's choice of who gives way to a newcomer: the longest
// idle connection of the address holding the most among those with an idle
// one, never one of an address holding fewer than the newcomer's; the counts
// after a connection gave way, was refused or ended; the log lines said once
// per spell at the limit; a tunnel's bytes and its place in the idle order.
#include "http/connection_cap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <vector>

namespace http {
namespace {

using Entry = ConnectionCap::Entry;

ConnectionCap::Address addr(const char* text) { return boost::asio::ip::make_address(text); }

bool takeAll(Entry&) { return true; }

TEST(ConnectionCap, AtTheLimitTheLongestIdleOfTheAddressHoldingTheMostGivesWay) {
  // The holders are admitted in order and go busy; then those not busy fall
  // idle again in the order of `idleAt`.
  constexpr int busy = -1;
  struct Holder {
    const char* address;
    int idleAt;
  };
  constexpr int refused = -1;
  struct Case {
    const char* what;
    std::vector<Holder> holders;  // they fill the cap
    const char* newcomer;
    int gaveWay;  // index of the holder that gives way, or refused
  } cases[] = {
      {"one address holds every slot: its longest idle goes, not the first admitted",
       {{"10.0.0.1", 3}, {"10.0.0.1", 1}, {"10.0.0.1", 2}, {"10.0.0.1", 4}}, "127.0.0.1", 1},
      {"the newcomer's own address holds the most: its own longest idle goes",
       {{"127.0.0.1", 2}, {"10.0.0.1", 1}, {"127.0.0.1", 3}}, "127.0.0.1", 0},
      {"the address holding the most has none idle: the next one gives way",
       {{"10.0.0.1", busy}, {"10.0.0.1", busy}, {"10.0.0.1", busy}, {"10.0.0.2", 5}, {"10.0.0.2", 4},
        {"10.0.0.3", 1}},
       "10.0.0.3", 4},
      {"the address holding the most gives way, though another's connection is idle longer",
       {{"10.0.0.2", 1}, {"10.0.0.1", 9}, {"10.0.0.1", 8}}, "10.0.0.3", 2},
      {"only an address holding fewer than the newcomer's is idle: the newcomer is refused",
       {{"10.0.0.1", busy}, {"10.0.0.1", busy}, {"10.0.0.1", busy}, {"127.0.0.1", 1}}, "10.0.0.1", refused},
      {"as many as the newcomer's: one may go",
       {{"10.0.0.1", busy}, {"10.0.0.1", busy}, {"127.0.0.1", 2}, {"127.0.0.1", 1}}, "10.0.0.1", 3},
      {"nothing idle at all: the newcomer is refused",
       {{"10.0.0.1", busy}, {"10.0.0.2", busy}}, "10.0.0.3", refused},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the cap: entries it still counts must outlive it.
    std::vector<std::unique_ptr<Entry>> entries;
    Entry newcomer;
    ConnectionCap cap(c.holders.size());
    for (auto& h : c.holders) {
      entries.push_back(std::make_unique<Entry>());
      ASSERT_TRUE(cap.admit(*entries.back(), addr(h.address), takeAll).admitted);
      cap.setIdle(*entries.back(), false);
    }
    std::vector<std::size_t> order(c.holders.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return c.holders[a].idleAt < c.holders[b].idleAt; });
    for (auto i : order) {
      if (c.holders[i].idleAt != busy) cap.setIdle(*entries[i], true);
    }

    Entry* taken = nullptr;
    auto admission = cap.admit(newcomer, addr(c.newcomer), [&](Entry& e) {
      taken = &e;
      return true;
    });
    EXPECT_EQ(cap.open(), c.holders.size());
    if (c.gaveWay == refused) {
      EXPECT_FALSE(admission.admitted);
      EXPECT_EQ(taken, nullptr);
      EXPECT_FALSE(cap.release(newcomer)) << "a refused connection holds no slot";
      continue;
    }
    ASSERT_TRUE(admission.admitted);
    ASSERT_NE(taken, nullptr);
    std::size_t index = std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.get() == taken; }) -
                        entries.begin();
    EXPECT_EQ(index, static_cast<std::size_t>(c.gaveWay));
    EXPECT_EQ(admission.gaveWay, taken);
    const char* from = c.holders[c.gaveWay].address;
    EXPECT_EQ(admission.gaveWayAddress, addr(from));
    // Its count, as it was before it gave way.
    std::size_t heldBefore = std::count_if(c.holders.begin(), c.holders.end(),
                                           [&](const Holder& h) { return std::string_view(h.address) == from; });
    EXPECT_EQ(admission.gaveWayHeld, heldBefore);
    // The slot moved from the one that gave way to the newcomer.
    EXPECT_FALSE(cap.release(*taken)) << "its slot is the newcomer's now";
    EXPECT_EQ(cap.release(newcomer), c.holders.size() - 1);
  }
}

TEST(ConnectionCap, SlotsComeBackAsConnectionsEndAndEachKindOfLineIsSaidOncePerSpellAtTheLimit) {
  const auto a1 = addr("10.0.0.1"), a2 = addr("10.0.0.2"), a3 = addr("10.0.0.3");
  Entry idle, busy, second, third, fourth, fifth;
  ConnectionCap cap(2);
  ASSERT_TRUE(cap.admit(idle, a1, takeAll).admitted);
  ASSERT_TRUE(cap.admit(busy, a1, takeAll).admitted);
  cap.setIdle(busy, false);
  EXPECT_EQ(cap.held(a1), 2u);

  auto gave = cap.admit(second, a2, takeAll);
  ASSERT_TRUE(gave.admitted);
  EXPECT_EQ(gave.gaveWay, &idle);
  EXPECT_TRUE(gave.firstGiveWay);
  EXPECT_FALSE(gave.firstRefusal);
  EXPECT_EQ(cap.held(a1), 1u);
  EXPECT_EQ(cap.held(a2), 1u);
  cap.setIdle(second, false);

  // Nothing idle now: refused, and said only the first time.
  auto refusedFirst = cap.admit(third, a3, takeAll);
  auto refusedAgain = cap.admit(third, a3, takeAll);
  EXPECT_FALSE(refusedFirst.admitted);
  EXPECT_TRUE(refusedFirst.firstRefusal);
  EXPECT_FALSE(refusedAgain.admitted);
  EXPECT_FALSE(refusedAgain.firstRefusal);
  EXPECT_EQ(cap.held(a3), 0u);

  // An end below the limit makes room, and a new spell says both again.
  EXPECT_EQ(cap.release(busy), 1u);
  EXPECT_EQ(cap.held(a1), 0u);
  auto roomy = cap.admit(third, a3, takeAll);
  EXPECT_TRUE(roomy.admitted);
  EXPECT_EQ(roomy.gaveWay, nullptr);
  EXPECT_EQ(roomy.open, 2u);
  auto gaveAgain = cap.admit(fourth, a3, takeAll);
  EXPECT_TRUE(gaveAgain.admitted);
  EXPECT_EQ(gaveAgain.gaveWay, &third);
  EXPECT_TRUE(gaveAgain.firstGiveWay);
  cap.setIdle(fourth, false);
  auto refusedAnew = cap.admit(fifth, a1, takeAll);
  EXPECT_FALSE(refusedAnew.admitted);
  EXPECT_TRUE(refusedAnew.firstRefusal);

  // One that is already on its way out still hands its slot over, and is
  // not to be closed.
  cap.setIdle(fourth, true);
  Entry* offered = nullptr;
  auto dying = cap.admit(fifth, a1, [&](Entry& e) {
    offered = &e;
    return false;
  });
  EXPECT_TRUE(dying.admitted);
  EXPECT_EQ(offered, &fourth);
  EXPECT_EQ(dying.gaveWay, nullptr);
  EXPECT_FALSE(cap.release(fourth));
  EXPECT_EQ(cap.release(second), 1u);
  EXPECT_EQ(cap.release(fifth), 0u);
  EXPECT_EQ(cap.open(), 0u);
}

TEST(ConnectionCap, ATunnelsBytesSendItToTheBackOfTheIdleOrderAndABusyConnectionHasNoPlaceInIt) {
  const auto hog = addr("10.0.0.1");
  Entry older, newer, newest;
  Entry newcomers[3];
  ConnectionCap cap(3);
  ASSERT_TRUE(cap.admit(older, hog, takeAll).admitted);
  ASSERT_TRUE(cap.admit(newer, hog, takeAll).admitted);
  ASSERT_TRUE(cap.admit(newest, hog, takeAll).admitted);
  // Bytes on the oldest: it goes behind the others.
  cap.moved(older);
  // Newcomers from other addresses, busy at once, so that only the hog's
  // connections are idle.
  const char* from[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  std::vector<Entry*> gaveWay;
  for (int i = 0; i < 3; ++i) {
    auto admission = cap.admit(newcomers[i], addr(from[i]), takeAll);
    ASSERT_TRUE(admission.admitted);
    cap.setIdle(newcomers[i], false);
    gaveWay.push_back(admission.gaveWay);
  }
  EXPECT_EQ(gaveWay, (std::vector<Entry*>{&newer, &newest, &older}));
  EXPECT_EQ(cap.held(hog), 0u);

  // A busy connection has no place in the order, whatever bytes it moves.
  Entry inRequest, newcomer;
  ConnectionCap busyCap(1);
  ASSERT_TRUE(busyCap.admit(inRequest, hog, takeAll).admitted);
  busyCap.setIdle(inRequest, false);
  busyCap.moved(inRequest);
  EXPECT_FALSE(busyCap.admit(newcomer, addr("127.0.0.1"), takeAll).admitted);
}

}  // namespace
}  // namespace http
