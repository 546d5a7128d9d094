/*
 * Checks how coroutines, results, errors and cancellations cross between event loops on different
 * threads, how a stack of asynchronous clean-up steps unwinds, and how temporary loops, tasks and
 * loop threads end. Most of the work is put on loop threads from the test's own thread, which then
 * polls with eventually, since it does not run those loops itself. Some tests end by passing an
 * empty coroutine through a loop, so that whatever that loop was still doing is over before the
 * locals go.
 */
#include "brivane_firmware_api/rest/device/event_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "brivane_firmware_api/core/errors.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

using namespace brivane_firmware_api;
using namespace std::chrono_literals;
using brivane_test::eventually;

namespace {

// Sleeps first, so the error is raised after a real suspension and has to travel back through the
// future, not out of the call that starts the task.
Awaitable<int> fail_with_value_error() {
  co_await sleep_for(1ms);
  throw InvalidValue("bad value on the far loop");
}

// The delay decides the role: 1 ms gives a result that arrives after a real suspension, 60 s gives
// a task that stays pending until it is cancelled.
Awaitable<int> answer_after(std::chrono::milliseconds delay, int value) {
  co_await sleep_for(delay);
  co_return value;
}

}  // namespace

// The caller runs on a loop driven by this thread while far runs the task, so both the value and
// the exception have to change threads.
TEST(ChainCoroThreadsafe, GivesResultAndErrorOfTheOtherLoop) {
  EventLoopThread far;
  EXPECT_EQ(run_until_complete(chain_coro_threadsafe<int>(
                [&] { return Future<int>(create_task(far.loop(), answer_after(1ms, 42))); }, far.loop())),
            42);
  try {
    run_until_complete(chain_coro_threadsafe<int>(
        [&] { return Future<int>(create_task(far.loop(), fail_with_value_error())); }, far.loop()));
    FAIL() << "no error";
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "bad value on the far loop");
  }
  // A start function that fails on the far loop fails the caller the same way.
  EXPECT_THROW(run_until_complete(chain_coro_threadsafe<int>(
                   []() -> Future<int> { throw std::out_of_range("cannot start"); }, far.loop())),
               std::out_of_range);
}

// Caller and target are one loop on one thread here. Blocking until the task is done would never
// end, because the same thread has to fire the 1 ms timer.
TEST(ChainCoroThreadsafe, OnTheSameLoopAwaitsDirectly) {
  TemporaryEventLoop tmp;
  EventLoop& loop = tmp.loop();
  int value = tmp.run_until_complete(
      chain_coro_threadsafe<int>([&] { return Future<int>(create_task(loop, answer_after(1ms, 7))); }, loop));
  EXPECT_EQ(value, 7);
}

// The atomics record an order: remote_started lets the test cancel, remote_cleaned is set after
// the 50 ms clean-up, and cleaned_when_caller_ended tells whether that had happened when the
// caller unwound.
TEST(ChainCoroThreadsafe, CancellingTheCallerWaitsForTheRemoteCleanUp) {
  EventLoopThread caller_loop("caller");
  EventLoopThread far("far");
  std::atomic<bool> remote_started{false};
  std::atomic<bool> remote_cleaned{false};
  std::atomic<bool> cleaned_when_caller_ended{false};

  // Kept in a named variable because a coroutine lambda reads its captures through the closure
  // object, which therefore has to outlive the coroutine. The same holds for caller below.
  auto remote = [&]() -> Awaitable<int> {
    remote_started = true;
    try {
      co_await sleep_for(60s);
    } catch (...) {
      // A clean-up that itself takes a moment, after the cancellation arrived.
    }
    // Without the reset the cancellation would still be in force and the next sleep would throw at
    // once. The clean-up stands after the handler because co_await is not allowed inside a catch
    // block.
    co_await asio::this_coro::reset_cancellation_state();
    co_await sleep_for(50ms);
    remote_cleaned = true;
    // Reports the cancellation that the handler above swallowed, so the task does not end as if it
    // had succeeded.
    throw CancelledError();
  };
  auto caller = [&]() -> Awaitable<int> {
    try {
      co_return co_await chain_coro_threadsafe<int>([&] { return Future<int>(create_task(far.loop(), remote())); },
                                                    far.loop());
    } catch (...) {
      // Sampled while the caller unwinds. A read from the test's thread later on could see a
      // clean-up that finished only after the caller had ended.
      cleaned_when_caller_ended = remote_cleaned.load();
      throw;
    }
  };
  Task<int> task = create_task(caller_loop.loop(), caller());
  // A cancel that came before the remote body ran could skip the clean-up this test is about.
  ASSERT_TRUE(eventually([&] { return remote_started.load(); }));
  task.cancel();
  ASSERT_TRUE(eventually([&] { return task.done(); }));
  EXPECT_TRUE(task.cancelled());
  EXPECT_TRUE(remote_cleaned);
  EXPECT_TRUE(cleaned_when_caller_ended);
  detail::run_blocking_on(caller_loop.loop(), []() -> Awaitable<void> { co_return; });
}

TEST(ChainFutureThreadsafe, ResultAndCancellationCrossLoops) {
  EventLoopThread a("a");
  EventLoopThread b("b");
  // Result travels from a to b.
  {
    Future<int> dst(b.loop());
    Task<int> src = chain_future_threadsafe<int>(a.loop(), answer_after(1ms, 5), dst);
    // dst gets its value from src, so once dst is done src can be read without waiting for it
    // separately.
    ASSERT_TRUE(eventually([&] { return dst.done(); }));
    EXPECT_EQ(dst.result(), 5);
    EXPECT_EQ(src.result(), 5);
  }
  // Cancelling dst cancels the task on a.
  {
    Future<int> dst(b.loop());
    // Left alone the source would sleep for 60 s, so its early end comes from the cancellation
    // passed back from b to a.
    Task<int> src = chain_future_threadsafe<int>(a.loop(), answer_after(60s, 5), dst);
    dst.cancel();
    ASSERT_TRUE(eventually([&] { return src.done(); }));
    EXPECT_TRUE(src.cancelled());
  }
  // A dst cancelled before src ends stays cancelled; the result is dropped.
  {
    Future<int> dst(b.loop());
    // A bare future on which nothing here sets a result, so it can end only through the chain.
    Future<int> src(a.loop());
    // The link is made on loop a while this thread cancels dst, so either may come first. Both
    // handles are copied into the handler, which may run after this statement.
    call_soon_threadsafe(a.loop(), [=] { chain_future_threadsafe(src, dst); });
    dst.cancel();
    ASSERT_TRUE(eventually([&] { return src.done(); }));
    EXPECT_TRUE(dst.cancelled());
  }
  // Loop a may still be inside a post to b: let it finish before b goes.
  detail::run_blocking_on(a.loop(), []() -> Awaitable<void> { co_return; });
}

// Steps run in the reverse of the order they were pushed, and a failure does not stop the rest: 0
// on entering, then 3, 2, 1. Steps 3 and 2 both fail; the error of 2 comes out because it was
// pushed earlier, and the error of 3 hangs on it as context.
TEST(AsyncCleanupManager, RunsEveryStepAndRaisesTheEarliestPushedFailure) {
  brivane_test::LogCapture cap;
  std::vector<int> ran;
  AsyncCleanupManager manager;
  auto body = [&]() -> Awaitable<void> {
    auto entering = manager.enter_context(AsyncStep::sync([&] { ran.push_back(0); }),
                                          AsyncStep::sync([&] { ran.push_back(1); }, "tests.loop", "first"));
    co_await std::move(entering);
    manager.add_cleanup_callback(AsyncStep::of(
        [&]() -> Awaitable<void> {
          ran.push_back(2);
          co_await sleep_for(1ms);
          throw InvalidValue("middle failed");
        },
        "tests.loop", "middle"));
    manager.add_cleanup_callback(AsyncStep::sync([&] {
      ran.push_back(3);
      throw std::runtime_error("last failed");
    }));
    auto cleaning = manager.cleanup();
    co_await std::move(cleaning);
  };
  try {
    run_until_complete(body());
    FAIL() << "no error";
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "middle failed");
    auto context = exception_context(std::current_exception());
    ASSERT_TRUE(context);
    try {
      // An exception_ptr can be looked into only by rethrowing it.
      std::rethrow_exception(context);
    } catch (const std::runtime_error& c) {
      EXPECT_STREQ(c.what(), "last failed");
    }
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 3, 2, 1}));
  // The index is the position in push order: "first" is 0, "middle" 1 and the last one 2. A step
  // that was given no names appears as <>.<>.
  EXPECT_TRUE(cap.contains("While calling cleanup function <>.<> (index=2) an exception occurred (last failed)"));
  EXPECT_TRUE(
      cap.contains("While calling cleanup function tests.loop.middle (index=1) an exception occurred (middle failed)"));
  EXPECT_EQ(manager.size(), 0u);
}

// A clean-up undoes what its enter step did, so an enter step that failed must leave none behind.
TEST(AsyncCleanupManager, FailedEnterPushesNothing) {
  AsyncCleanupManager manager;
  auto body = [&]() -> Awaitable<void> {
    auto entering = manager.enter_context(AsyncStep::sync([] { throw InvalidValue("enter failed"); }),
                                          AsyncStep::sync([] {}));
    co_await std::move(entering);
  };
  EXPECT_THROW(run_until_complete(body()), InvalidValue);
  EXPECT_EQ(manager.size(), 0u);
}

namespace {

// Runs _add on the loop given at construction, whoever calls. The mixin asks _get_own_loop for the
// target and receives a function that makes the coroutine, not a coroutine already made. The loop
// pointer is not owned, so the loop has to outlive the object.
class Pinned : public PinCoroutinesToLoopMixin {
 public:
  explicit Pinned(EventLoop* loop) : _loop(loop) {}
  int add(int a, int b) { return _intercept_blocking<int>("Pinned.add", [=, this] { return _add(a, b); }); }
  // The arguments are copied into the lambda because the returned awaitable may start after this
  // call's parameters are gone.
  Awaitable<int> async_add(int a, int b) {
    return _intercept<int>("Pinned.add", [=, this] { return _add(a, b); });
  }
  // Written on the own loop's thread; the tests read it only after the call has returned or its
  // task is done.
  std::thread::id last_thread;

 protected:
  EventLoop* _get_own_loop() override { return _loop; }

 private:
  Awaitable<int> _add(int a, int b) {
    co_await sleep_for(1ms);
    last_thread = std::this_thread::get_id();
    if (a < 0) throw InvalidValue("negative");
    co_return a + b;
  }
  EventLoop* _loop;
};

}  // namespace

TEST(PinCoroutinesToLoop, RunsOnTheOwnLoopFromEveryCaller) {
  brivane_test::LogCapture cap;
  EventLoopThread own("own");
  EventLoopThread other("other");
  Pinned pinned(&own.loop());

  // From a plain thread: blocks and returns the result.
  EXPECT_EQ(pinned.add(2, 3), 5);
  EXPECT_EQ(pinned.last_thread, own.thread_id());
  EXPECT_TRUE(cap.contains("Calling coroutine \"Pinned.add\" in blocking mode"));
  EXPECT_THROW(pinned.add(-1, 0), InvalidValue);

  // From another loop: awaitable.
  Task<int> from_other = create_task(other.loop(), pinned.async_add(4, 5));
  ASSERT_TRUE(eventually([&] { return from_other.done(); }));
  EXPECT_EQ(from_other.result(), 9);
  EXPECT_EQ(pinned.last_thread, own.thread_id());
  EXPECT_TRUE(cap.contains("Calling coroutine \"Pinned.add\" from different loop"));

  // From the own loop: the plain method, no log line.
  std::size_t lines = cap.messages("brivane.async").size();
  Task<int> from_own = create_task(own.loop(), pinned.async_add(1, 1));
  ASSERT_TRUE(eventually([&] { return from_own.done(); }));
  EXPECT_EQ(from_own.result(), 2);
  // Counts are compared because the capture still holds the lines of the two earlier routes.
  EXPECT_EQ(cap.messages("brivane.async").size(), lines);
  detail::run_blocking_on(own.loop(), []() -> Awaitable<void> { co_return; });
}

// The constructor accepts a null loop; the error appears at the first call, on the calling thread.
TEST(PinCoroutinesToLoop, MissingLoopIsAProgrammingError) {
  Pinned pinned(nullptr);
  try {
    pinned.add(1, 2);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "object must define an event loop!");
  }
}

TEST(TemporaryEventLoop, WorkerThreadLoopIsUninstalledAfterwards) {
  EventLoop* during = nullptr;
  // A non-null marker, never dereferenced: the null found at the end must have been stored by the
  // worker.
  EventLoop* after = reinterpret_cast<EventLoop*>(1);
  int value = 0;
  std::thread worker([&] {
    {
      TemporaryEventLoop tmp;
      during = installed_loop();
      value = tmp.run_until_complete(answer_after(1ms, 3));
    }
    after = installed_loop();
  });
  // Joining orders the worker's writes before the reads below, so these plain variables need no
  // atomics.
  worker.join();
  EXPECT_NE(during, nullptr);
  EXPECT_EQ(after, nullptr);
  EXPECT_EQ(value, 3);
}

// Unlike on a worker thread, the loop outlives the temporary object here, and a second one picks
// up the same loop. Only addresses are compared.
TEST(TemporaryEventLoop, MainThreadLoopStaysInstalled) {
  EventLoop* first = nullptr;
  {
    TemporaryEventLoop tmp;
    first = &tmp.loop();
  }
  EXPECT_EQ(installed_loop(), first);
  TemporaryEventLoop again;
  EXPECT_EQ(&again.loop(), first);
}

// The coroutine yields false both when no error comes and when its text differs.
TEST(TemporaryEventLoop, RefusedWhileALoopIsRunning) {
  auto nested = []() -> Awaitable<bool> {
    try {
      TemporaryEventLoop inner;
    } catch (const std::logic_error& e) {
      co_return std::string(e.what()) == "temporary event loops are not available when an event loop is already running!";
    }
    co_return false;
  };
  EXPECT_TRUE(run_until_complete(nested()));
}

// The cancel may arrive before the body starts or during its sleep; both must end as cancelled,
// with result() throwing instead of giving a value.
TEST(Task, CancelBeforeAndWhileRunning) {
  EventLoopThread loop;
  Task<int> task = create_task(loop.loop(), answer_after(60s, 1));
  task.cancel();
  ASSERT_TRUE(eventually([&] { return task.done(); }));
  EXPECT_TRUE(task.cancelled());
  EXPECT_THROW(task.result(), CancelledError);
}

// A loop thread stopped right after it was made: the stop must not be lost to the loop's start.
TEST(EventLoopThreadStop, StopRightAfterStartEndsTheThread) {
  brivane_test::LogCapture log(LogLevel::error);
  // Whether the stop lands before or after the loop begins to run can vary, so many rounds give
  // both orders a chance.
  for (int i = 0; i < 100; ++i) {
    EventLoopThread loop("short-lived");
    loop.stop();
  }
  EXPECT_EQ(log.messages(), std::vector<std::string>{});
}
