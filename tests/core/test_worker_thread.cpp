/*
 * Checks the life of a thread wrapped in an object with a name, a stop token and a bounded stop:
 * how it is started, stopped, replaced, restarted or destroyed, and what is reported when its body
 * throws or ignores the stop. Bodies wait on their token or on a latch or gate the test controls,
 * so the order of events is forced and not left to sleeps. A thread that may outlive its object
 * holds what it still needs through shared pointers.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/core/worker_thread.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

using namespace brivane_firmware_api;
using namespace std::chrono_literals;
using brivane_test::eventually;
using brivane_test::LogCapture;

namespace {

// Blocks until the stop token fires.
void wait_for_stop(std::stop_token token) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate is never true, so only a stop request ends the wait, at once if it was made
  // earlier. This overload is woken by the token itself, so nobody has to notify.
  cv.wait(lock, token, [] { return false; });
}

// A gate the test opens; shared so that a thread left running may still hold it.
struct Gate {
  std::promise<void> open;
  // Declared after open because members are initialised in that order. get_future may be called
  // only once, while the shared future can be waited on repeatedly.
  std::shared_future<void> opened = open.get_future().share();
};

}  // namespace

// saw_stop is set after the wait, so finding it true as soon as stop() returns shows that the
// token woke the body and that stop() waited for its end.
TEST(WorkerThread, StopWakesTheBodyThroughItsTokenAndJoins) {
  std::atomic<bool> saw_stop{false};
  WorkerThread worker("waiter", [&](std::stop_token token) {
    wait_for_stop(token);
    saw_stop = token.stop_requested();
  });
  EXPECT_TRUE(worker.running());
  EXPECT_FALSE(worker.is_current());
  EXPECT_TRUE(worker.stop(20s));
  EXPECT_TRUE(saw_stop);
  EXPECT_FALSE(worker.running());
  EXPECT_TRUE(worker.stop(20s));  // again: nothing left to stop
}

TEST(WorkerThread, CarriesItsNameIntoTheOperatingSystem) {
  std::promise<std::string> seen;
  WorkerThread worker("a-rather-long-thread-name", [&](std::stop_token) {
    // Linux keeps 15 characters and a terminating zero, so the 25 characters of this name are cut
    // to 15 there, while name() keeps them all.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen.set_value(name);
  });
  EXPECT_EQ(seen.get_future().get(), "a-rather-long-t");
  EXPECT_EQ(worker.name(), "a-rather-long-thread-name");
}

// A thread cannot join itself. Called from inside, stop() therefore only makes the request and
// returns false; the call from the test's thread at the end can wait and returns true.
TEST(WorkerThread, StopFromItsOwnThreadReturnsWithoutWaiting) {
  WorkerThread worker;
  std::promise<bool> result;
  std::latch started(1);
  worker.start("self-stop", [&](std::stop_token token) {
    started.wait();  // `worker` is fully started before the body uses it
    bool stopped = worker.stop(20s);
    result.set_value(!stopped && token.stop_requested() && worker.is_current());
  });
  started.count_down();
  EXPECT_TRUE(result.get_future().get());
  EXPECT_TRUE(worker.stop(20s));
}

TEST(WorkerThread, DestroyedByItsOwnBodyEndsCleanly) {
  auto owner = std::make_unique<WorkerThread>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::latch started(1);
  // The body uses its token and its copy of finished after reset(), so the callable must live with
  // the thread and not in the destroyed object.
  owner->start("self-destroy", [&owner, &started, finished](std::stop_token token) {
    started.wait();
    owner.reset();  // the callback that closes what owns the thread
    // The thread keeps running after its owner is gone, and its stop was requested.
    *finished = token.stop_requested();
  });
  started.count_down();
  EXPECT_TRUE(eventually([&] { return finished->load(); }));
}

TEST(WorkerThread, BoundedStopGivesUpNamesTheThreadAndLeavesItRunningSafely) {
  LogCapture log;
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    WorkerThread worker("deaf", [gate, finished](std::stop_token) {
      gate->opened.wait();  // ignores its stop token
      *finished = true;
    });
    // The gate is still closed, so the body cannot have returned and the outcome does not depend
    // on timing.
    EXPECT_FALSE(worker.stop(10ms));
    EXPECT_TRUE(log.contains("Thread deaf did not stop within 10 ms; left running"));
    EXPECT_FALSE(*finished);
  }  // the handle goes while its thread still runs
  // Opened only once the handle is gone, so finished can turn true only if the thread outlived it.
  gate->open.set_value();
  EXPECT_TRUE(eventually([&] { return finished->load(); }));
}

// No stop() is called: leaving the block runs the destructor, which has to give up after the 5 ms
// from the options. An unbounded join would hang, as the gate opens only after the block.
TEST(WorkerThread, DestructorStopIsBoundedByTheOptions) {
  LogCapture log;
  auto gate = std::make_shared<Gate>();
  {
    WorkerThread worker("stubborn", [gate](std::stop_token) { gate->opened.wait(); }, {.stop_timeout = 5ms});
  }
  EXPECT_TRUE(log.contains("Thread stubborn did not stop within 5 ms; left running"));
  gate->open.set_value();
}

TEST(WorkerThread, EscapingExceptionsAreLoggedWithTheThreadNameAndEndTheThreadItsWay) {
  struct Case {
    const char* what;
    std::function<void()> throw_it;
    // Type name without its namespace, then the message. An empty message, or a thrown value that
    // is no std::exception, gets a placeholder instead.
    std::string oneliner;
  };
  const Case cases[] = {
      {"std error", [] { throw std::runtime_error("port vanished"); }, "runtime_error: port vanished"},
      {"no message", [] { throw std::logic_error(""); }, "logic_error: <no detail available>"},
      {"not a std::exception", [] { throw 42; }, "unknown: <no detail available>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    Logger& owner_log = get_logger("brivane.test.worker");
    std::promise<std::string> failure_seen;
    // The report goes to the logger from the options. Without one it goes to brivane.async, as the
    // next test shows.
    WorkerThread worker(
        "thrower", [&](std::stop_token) { c.throw_it(); },
        {.logger = &owner_log,
         .on_failure = [&](std::exception_ptr error) { failure_seen.set_value(exception_to_oneliner(error)); }});
    EXPECT_EQ(failure_seen.get_future().get(), c.oneliner);
    // Waits for the thread's end before the log is read and before the locals its callbacks refer
    // to are gone.
    EXPECT_TRUE(worker.stop(20s));
    EXPECT_EQ(log.messages("brivane.test.worker"),
              std::vector<std::string>{"Exception in thread thrower\n" + c.oneliner});
  }
}

// An exception that left the thread's outermost function would end the whole program, so the
// handler's own error has to be caught too. The first error is logged before the handler runs,
// hence the order of the two lines.
TEST(WorkerThread, FailureHandlerThatThrowsIsLoggedToo) {
  LogCapture log;
  WorkerThread worker(
      "double-fault", [](std::stop_token) { throw std::runtime_error("first"); },
      {.on_failure = [](std::exception_ptr) { throw std::runtime_error("second"); }});
  EXPECT_TRUE(worker.wait_for(20s));
  EXPECT_EQ(log.messages("brivane.async"),
            (std::vector<std::string>{"Exception in thread double-fault\nruntime_error: first",
                                      "Exception while ending thread double-fault\nruntime_error: second"}));
}

TEST(WorkerThread, RestartsOnlyAfterItsBodyReturned) {
  WorkerThread worker("first", [](std::stop_token token) { wait_for_stop(token); });
  EXPECT_THROW(worker.start("second", [](std::stop_token) {}), std::logic_error);
  // This only asks; the wait after it is what makes the next start() legal.
  worker.request_stop();
  EXPECT_TRUE(worker.wait_for(20s));
  std::promise<void> ran;
  worker.start("second", [&](std::stop_token) { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_EQ(worker.name(), "second");
  EXPECT_TRUE(worker.stop(20s));
}

TEST(WorkerThread, MoveAssignmentStopsTheThreadItReplaces) {
  std::atomic<bool> first_stopped{false};
  WorkerThread worker("first", [&](std::stop_token token) {
    wait_for_stop(token);
    first_stopped = true;
  });
  worker = WorkerThread("second", [](std::stop_token token) { wait_for_stop(token); });
  // Checked without polling, because the assignment itself must wait for the old body, which still
  // writes to this local.
  EXPECT_TRUE(first_stopped);
  EXPECT_EQ(worker.name(), "second");
  EXPECT_TRUE(worker.stop(20s));
}

TEST(WorkerThread, AFailedStartLeavesTheObjectAsItWasAndTheFaultCountsOnlyItsNames) {
  // Lets one thread whose name begins with "pool-" start and refuses the next: "pool-0" runs,
  // "pool-1" fails, and "other" is not counted.
  ThreadStartFault fault("pool-", 1);
  std::atomic<int> ran{0};
  WorkerThread other("other", [&](std::stop_token) { ++ran; });
  WorkerThread first("pool-0", [&](std::stop_token) { ++ran; });
  WorkerThread second;
  EXPECT_THROW(second.start("pool-1", [&](std::stop_token) { ++ran; }), std::system_error);
  EXPECT_EQ(fault.refused(), 1);
  EXPECT_FALSE(second.running());
  // The refused start leaves no trace: no id, and a stop with a limit of 0 ms succeeds because
  // there is no thread to wait for.
  EXPECT_EQ(second.id(), std::thread::id());
  EXPECT_TRUE(second.stop(0ms));
  EXPECT_TRUE(other.stop(20s));
  EXPECT_TRUE(first.stop(20s));
  // The two that started, other and first; both have been joined, so the count is final.
  EXPECT_EQ(ran.load(), 2);
}
