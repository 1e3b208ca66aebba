// The per-context store of relay buffers: reuse, its bounds, and buffers that
// outlive their context.
#include "http/relay_buffers.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace http {
namespace {

TEST(RelayBuffers, ABufferGivenBackIsTheNextOneTakenOnItsContextAndNotOnAnother) {
  boost::asio::io_context a;
  boost::asio::io_context b;
  auto first = RelayBuffers::take(a.get_executor(), RelayBuffers::kLarge);
  char* mem = first.data();
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(first.size(), RelayBuffers::kLarge);
  first.reset();
  auto other = RelayBuffers::take(b.get_executor(), RelayBuffers::kLarge);
  EXPECT_NE(other.data(), mem);
  auto again = RelayBuffers::take(a.get_executor(), RelayBuffers::kLarge);
  EXPECT_EQ(again.data(), mem);
  // The two sizes are kept apart.
  again.reset();
  auto small = RelayBuffers::take(a.get_executor(), RelayBuffers::kSmall);
  EXPECT_NE(small.data(), mem);
  EXPECT_EQ(small.size(), RelayBuffers::kSmall);
}

TEST(RelayBuffers, WhatIsKeptIsBoundedWhileBusyAndShrinksWhenTheLastRelayEnds) {
  boost::asio::io_context ctx;
  auto& store = RelayBuffers::of(ctx.get_executor());
  std::vector<RelayBuffer> out;
  for (int i = 0; i < 20; ++i) out.push_back(RelayBuffers::take(ctx.get_executor(), RelayBuffers::kLarge));
  for (int i = 0; i < 20; ++i) out.push_back(RelayBuffers::take(ctx.get_executor(), RelayBuffers::kSmall));
  EXPECT_EQ(store.inUse(), 40u);
  std::set<char*> distinct;
  for (auto& b : out) distinct.insert(b.data());
  EXPECT_EQ(distinct.size(), 40u);
  // All but one given back: the store keeps a few of each size.
  auto last = std::move(out.back());
  out.clear();
  EXPECT_EQ(store.inUse(), 1u);
  EXPECT_EQ(store.kept(), 2 * RelayBuffers::kKeptWhileBusy);
  // The last one back: at most one of each stays.
  last.reset();
  EXPECT_EQ(store.inUse(), 0u);
  EXPECT_EQ(store.kept(), 2 * RelayBuffers::kKeptWhenIdle);
}

TEST(RelayBuffers, ASmallerSizeBorrowsAKeptSmallBufferOrComesFromTheAllocator) {
  boost::asio::io_context ctx;
  auto& store = RelayBuffers::of(ctx.get_executor());
  auto small = RelayBuffers::take(ctx.get_executor(), RelayBuffers::kSmall);
  char* mem = small.data();
  small.reset();
  ASSERT_EQ(store.kept(), 1u);
  // A kept small buffer is lent out whole, counted, and comes back.
  auto borrowed = RelayBuffers::take(ctx.get_executor(), 1000);
  EXPECT_EQ(borrowed.data(), mem);
  EXPECT_EQ(borrowed.size(), RelayBuffers::kSmall);
  EXPECT_EQ(store.inUse(), 1u);
  // None kept now: the next is allocated to measure, outside the store.
  auto measured = RelayBuffers::take(ctx.get_executor(), 1000);
  EXPECT_NE(measured.data(), mem);
  EXPECT_EQ(measured.size(), 1000u);
  EXPECT_EQ(store.inUse(), 1u);
  // Larger than the small size and not the large one: never from the store.
  auto odd = RelayBuffers::take(ctx.get_executor(), RelayBuffers::kSmall + 1);
  EXPECT_EQ(odd.size(), RelayBuffers::kSmall + 1);
  EXPECT_EQ(store.inUse(), 1u);
  borrowed.reset();
  EXPECT_EQ(store.inUse(), 0u);
  EXPECT_EQ(store.kept(), 1u);
}

TEST(RelayBuffers, OtherSizesComeFromTheAllocatorAndABufferMayOutliveItsContext) {
  RelayBuffer odd;
  RelayBuffer kept;
  {
    boost::asio::io_context ctx;
    odd = RelayBuffers::take(ctx.get_executor(), 1000);
    EXPECT_EQ(odd.size(), 1000u);
    EXPECT_EQ(RelayBuffers::of(ctx.get_executor()).inUse(), 0u);
    kept = RelayBuffers::take(ctx.get_executor(), RelayBuffers::kSmall);
  }
  // The context is gone; giving the buffer back frees it (ASan would see a
  // use after free or a leak here).
  kept.data()[0] = 'x';
  kept.reset();
  odd.reset();
  EXPECT_FALSE(kept);
}

}  // namespace
}  // namespace http
