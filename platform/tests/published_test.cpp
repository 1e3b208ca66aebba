// The publication helper: a replaced value is freed as soon as the last read
// of it ends, however many threads read it before, and a store waits for a
// read in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/published.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Counts its own destruction.
struct Tracked {
  explicit Tracked(int v, std::atomic<int>& freed) : value(v), freed(freed) {}
  ~Tracked() { ++freed; }
  int value;
  std::atomic<int>& freed;
};

TEST(Published, AReplacedValueIsFreedWhenTheStoreReturnsThoughIdleThreadsReadItBefore) {
  std::atomic<int> freed{0};
  Published<Tracked> published(std::make_shared<const Tracked>(1, freed));

  // Threads that read once and then stay idle, as I/O threads between
  // requests do.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::atomic<int> read{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      EXPECT_EQ(published.read()->value, 1);
      ++read;
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return done; });
    });
  }
  while (read < 4) std::this_thread::yield();

  std::shared_ptr<const Tracked> old = published.store(std::make_shared<const Tracked>(2, freed));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->value, 1);
  old.reset();
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(published.read()->value, 2);

  {
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_all();
  for (auto& t : readers) t.join();
}

TEST(Published, AStoreWaitsForAReadInProgressAndAKeptCopyOutlivesIt) {
  std::atomic<int> freed{0};
  Published<Tracked> published(std::make_shared<const Tracked>(1, freed));
  std::shared_ptr<const Tracked> kept = published.load();

  std::promise<void> reading, finish;
  std::thread reader([&] {
    auto value = published.read();
    reading.set_value();
    finish.get_future().wait();
    EXPECT_EQ(value->value, 1);
  });
  reading.get_future().wait();

  auto store = std::async(std::launch::async, [&] { return published.store(std::make_shared<const Tracked>(2, freed)); });
  EXPECT_EQ(store.wait_for(200ms), std::future_status::timeout) << "the store did not wait for the read";
  finish.set_value();
  reader.join();
  store.get().reset();
  // Still held by the copy taken with load().
  EXPECT_EQ(freed, 0);
  EXPECT_EQ(kept->value, 1);
  kept.reset();
  EXPECT_EQ(freed, 1);
}

// Threads that read and end, one after another, hand their slot on: a
// writer's wait walks as many slots as threads read at once, not as many as
// ever read.
TEST(Published, AThreadThatEndsGivesItsReaderSlotToTheNext) {
  std::atomic<int> freed{0};
  Published<Tracked> published(std::make_shared<const Tracked>(1, freed));
  EXPECT_EQ(published.read()->value, 1);
  const std::size_t before = published_detail::Readers::instance().slotCount();
  for (int i = 0; i < 50; ++i) {
    std::thread([&] { EXPECT_EQ(published.read()->value, 1); }).join();
  }
  EXPECT_LE(published_detail::Readers::instance().slotCount(), before + 1);
}

}  // namespace
}  // namespace platform
