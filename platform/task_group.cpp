// Owned coroutine tasks: spawning with the task's own cancellation slot,
// cancelling on each task's executor, and the wait for the last end.
#include "platform/task_group.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/io_threads.h"
#include "platform/log.h"
#include "platform/text.h"

namespace platform {

namespace asio = boost::asio;

struct TaskGroup::State {
  explicit State(std::string w) : what(std::move(w)) {}
  const std::string what;
  mutable std::mutex mutex;
  std::condition_variable empty;
  std::list<std::shared_ptr<Task>> tasks;
  // cancelAll() was called and the group has not been empty since.
  bool cancelling = false;
  // Coroutines awaiting allEnded(): each resumes on its own executor.
  std::vector<std::function<void()>> waiters;
};

namespace {

// The exception an awaited operation throws when its task was cancelled.
bool isAbort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

TaskGroup::TaskGroup(std::string what) : state_(std::make_shared<State>(std::move(what))) {}

TaskGroup::~TaskGroup() { cancelAll(); }

void TaskGroup::spawn(asio::any_io_executor ex, asio::awaitable<void> body, std::function<void()> ended) {
  spawn(std::make_shared<Task>(std::move(ex)), std::move(body), std::move(ended));
}

void TaskGroup::spawn(std::shared_ptr<Task> task, asio::awaitable<void> body, std::function<void()> ended) {
  std::list<std::shared_ptr<Task>>::iterator entry;
  bool cancelNow = false;
  {
    std::lock_guard lock(state_->mutex);
    entry = state_->tasks.insert(state_->tasks.end(), task);
    cancelNow = state_->cancelling;
  }
  // The task's end, however it comes, is handled here once. The state is
  // shared so that a group gone before a task's last handler is no fault.
  auto done = [state = state_, task, entry, ended = std::move(ended)](std::exception_ptr e) {
    if (e && !(task->cancelled() && isAbort(e))) {
      platform::logLine(state->what + " ended by an exception: " + platform::exceptionText(e));
    }
    if (ended) ended();
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(state->mutex);
      state->tasks.erase(entry);
      if (state->tasks.empty()) {
        state->cancelling = false;
        waiters.swap(state->waiters);
      }
    }
    state->empty.notify_all();
    for (auto& resume : waiters) resume();
  };
  auto slot = task->signal_.slot();
  auto ex = task->executor_;
  asio::co_spawn(ex, std::move(body), asio::bind_cancellation_slot(slot, std::move(done)));
  if (cancelNow) cancel(task);
}

void TaskGroup::cancel(const std::shared_ptr<Task>& task) {
  task->cancelled_.store(true, std::memory_order_release);
  // A signal is not thread-safe: it is emitted on the task's own executor.
  asio::post(task->executor_, [task] {
    if (task->onCancel_) {
      task->onCancel_();
    } else {
      task->signal_.emit(asio::cancellation_type::terminal);
    }
  });
}

void TaskGroup::cancelAll() {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->tasks.empty()) return;
    state_->cancelling = true;
    tasks.assign(state_->tasks.begin(), state_->tasks.end());
  }
  for (auto& task : tasks) cancel(task);
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

void TaskGroup::wait() {
  std::unique_lock lock(state_->mutex);
  for (auto& task : state_->tasks) platform::requireNotOnIoThread(task->executor_, state_->what + " wait");
  state_->empty.wait(lock, [&] { return state_->tasks.empty(); });
}

asio::awaitable<void> TaskGroup::allEnded() {
  auto ex = co_await asio::this_coro::executor;
  // Woken by a cancel posted to our own executor, which runs in order: it
  // runs after this coroutine is suspended in the wait.
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(state_->mutex);
    if (state_->tasks.empty()) co_return;
    state_->waiters.push_back([ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
  }
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace platform
