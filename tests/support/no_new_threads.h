// Makes the start of new threads fail, as in a process out of threads or
// memory: the default stack of a new thread is made larger than any address
// space. Only glibc lets a process set the default of its new threads, so
// tests that use it skip elsewhere (VP_CAN_STOP_NEW_THREADS says whether).
#pragma once

#ifdef __GLIBC__
#define VP_CAN_STOP_NEW_THREADS 1

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>

namespace testsupport {

// From its making to its end, no new thread of this process can start.
class NoNewThreads {
 public:
  NoNewThreads() {
    pthread_attr_t attr;
    EXPECT_EQ(pthread_getattr_default_np(&attr), 0);
    EXPECT_EQ(pthread_attr_getstacksize(&attr, &saved_), 0);
    pthread_attr_destroy(&attr);
    setDefaultStack(std::size_t{1} << 50);
  }
  ~NoNewThreads() { setDefaultStack(saved_); }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;

 private:
  static void setDefaultStack(std::size_t size) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    EXPECT_EQ(pthread_attr_setstacksize(&attr, size), 0);
    EXPECT_EQ(pthread_setattr_default_np(&attr), 0);
    pthread_attr_destroy(&attr);
  }
  std::size_t saved_ = 0;
};

}  // namespace testsupport

#else
#define VP_CAN_STOP_NEW_THREADS 0
#endif
