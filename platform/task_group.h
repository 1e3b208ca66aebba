// Owned coroutine tasks: a group spawns each task on the executor it is
// given, keeps the task's cancellation signal, can cancel every task, and
// tells its owner when all have ended (a blocking wait or an awaitable), so
// that nothing is left running detached and no one polls for the end.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>

namespace platform {

class TaskGroup {
 public:
  // One task's executor and cancellation signal. It is made before the task
  // is spawned, so that what cancels the task from inside its own strand (a
  // deadline) can hold it from the start.
  class Task {
   public:
    explicit Task(boost::asio::any_io_executor ex) : executor_(std::move(ex)) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    const boost::asio::any_io_executor& executor() const { return executor_; }
    // On the task's executor only: cancels what the task awaits now.
    void emit(boost::asio::cancellation_type type) { signal_.emit(type); }
    // What cancelling this task does, run on its executor; without it, a
    // terminal cancellation is emitted. Set before the task is spawned.
    void onCancel(std::function<void()> cancel) { onCancel_ = std::move(cancel); }
    // Whether the group has cancelled this task (any thread).
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

   private:
    friend class TaskGroup;
    boost::asio::any_io_executor executor_;
    boost::asio::cancellation_signal signal_;
    std::function<void()> onCancel_;
    std::atomic<bool> cancelled_{false};
  };

  // `what` names the tasks in the one log line that an exception escaping
  // one of them leaves: "<what> ended by an exception: <text>".
  explicit TaskGroup(std::string what);
  // Cancels what still runs; the owner waits for the end before this.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Any thread. Starts `body` on the task's executor. `ended` (may be
  // empty) runs there once the task has ended, however it ended, before the
  // group counts it as gone. An exception escaping the task is logged and
  // ends that task alone; one that a cancellation by the group caused is
  // not a fault and is not logged. A task spawned after cancelAll() and
  // before the group was empty again is cancelled at once: so an accept
  // loop that spawns one last task while it is being cancelled cannot leave
  // that task running.
  void spawn(std::shared_ptr<Task> task, boost::asio::awaitable<void> body, std::function<void()> ended = {});
  void spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> body, std::function<void()> ended = {});

  // Any thread. Cancels every task, each on its own executor.
  void cancelAll();

  // Tasks spawned that have not ended yet.
  std::size_t size() const;

  // Blocks until every task has ended. Never on a thread that runs one of
  // the tasks' contexts (it would wait for itself): checked, see
  // platform::requireNotOnIoThread.
  void wait();
  // The same as an awaitable, for a coroutine outside the group, on an
  // executor that runs its work in order (a strand, or a context with one
  // thread); it resumes there.
  boost::asio::awaitable<void> allEnded();

 private:
  struct State;
  static void cancel(const std::shared_ptr<Task>& task);
  std::shared_ptr<State> state_;
};

}  // namespace platform
