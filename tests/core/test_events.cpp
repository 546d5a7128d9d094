/*
 * Tests the threaded event plumbing: a one-time semaphore, the timer thread, consumer threads,
 * event sequences and the byte accumulator. QueueSource lets a test play the device: feed() and
 * close() push to a queue that the code under test reads through an EventSequence, and an empty
 * optional marks the end. FiredLog collects what timer callbacks do on their own thread. Tests
 * either join the worker before reading plain variables or poll atomics and locked snapshots while
 * it still runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/events.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

using namespace brivane_firmware_api;
using brivane_test::LogCapture;
using namespace std::chrono_literals;
using brivane_test::eventually;

namespace {

// An event source fed by the test through a queue.
class QueueSource : public EventSource {
 public:
  void start() override {}
  // Adds the end marker behind whatever is already queued, so events fed earlier are still
  // delivered first.
  void close() override { queue->push(std::nullopt); }
  EventSequence event_source() override { return EventSequence::from_queue(queue); }
  void feed(std::string data, std::string meta = {}) { queue->push(Event{Bytes(data.begin(), data.end()), meta}); }

  std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
};

// Timer callbacks that record their number, in firing order.
struct FiredLog {
  std::function<void()> record(int n) {
    return [this, n] {
      std::lock_guard lock(mutex);
      fired.push_back(n);
    };
  }
  // Returns a copy taken under the lock, because the timer thread may append while the test is
  // polling.
  std::vector<int> snapshot() {
    std::lock_guard lock(mutex);
    return fired;
  }

 private:
  std::mutex mutex;
  std::vector<int> fired;
};

}  // namespace

TEST(OneShotSemaphore, ExactlyOneOfManyConcurrentCallersAcquires) {
  for (int round = 0; round < 20; ++round) {
    OneShotSemaphore sem;
    constexpr int kThreads = 8;
    // Releases all eight threads together so that their acquire() calls really compete; without it
    // the first thread could be finished before the last one starts.
    std::barrier sync(kThreads);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        sync.arrive_and_wait();
        if (sem.acquire()) ++winners;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    // The semaphore stays used up after the race: a later call gets nothing either.
    EXPECT_FALSE(sem.acquire());
  }
}

TEST(TimeoutManager, TimersWithEqualDelayFireInArmingOrderAndEarlierDeadlinesFirst) {
  TimeoutManager timers;
  FiredLog log;
  timers.start();
  // Armed first but due last, so an implementation that fires in arming order would put 100 at the
  // front. The ten timers after it share one delay and must come out as 0 to 9.
  timers.add(0.15, log.record(100));
  for (int i = 0; i < 10; ++i) timers.add(0.05, log.record(i));
  ASSERT_TRUE(eventually([&] { return log.snapshot().size() == 11; }));
  std::vector<int> expected(10);
  std::iota(expected.begin(), expected.end(), 0);
  expected.push_back(100);
  EXPECT_EQ(log.snapshot(), expected);
}

TEST(TimeoutManager, ShutdownDropsArmedTimersEvenWhenDue) {
  LogCapture capture;
  std::atomic<int> fired{0};
  {
    TimeoutManager timers;
    // Block the timer thread inside a callback so that the next timers become due meanwhile.
    std::atomic<bool> release{false};
    std::atomic<bool> in_first{false};
    timers.start();
    timers.add(0, [&] {
      in_first = true;
      while (!release) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(eventually([&] { return in_first.load(); }));
    timers.add(0, [&] { ++fired; });
    timers.add(3600, [&] { ++fired; });
    // Lets the zero-delay timer pass its deadline while the timer thread is still stuck in the
    // first callback.
    std::this_thread::sleep_for(20ms);
    // Must come before the release: once the blocked callback returns, the thread would otherwise
    // run the timer that is already due.
    timers.shutdown();
    release = true;
    timers.join();
  }
  EXPECT_EQ(fired.load(), 0);
  EXPECT_TRUE(capture.contains("timeout thread shutting down!"));
}

TEST(TimeoutManager, CancelDisarmsOnlyUnfiredTimersAndReleasesTheirCallbacks) {
  TimeoutManager timers;
  FiredLog log;
  timers.start();
  // The earliest timer is cancelled while the thread sleeps towards it; the later ones still fire.
  auto first = timers.add(0.05, log.record(1));
  auto second = timers.add(0.10, log.record(2));
  timers.add(0.15, log.record(3));
  // The armed callback holds a second reference to this value, so use_count() shows whether
  // cancelling destroyed the callback.
  auto held = std::make_shared<int>(0);
  auto holder = timers.add(3600, [held] {});
  EXPECT_TRUE(timers.cancel(first));
  // The first call removed the timer, so a repeated cancel finds nothing and reports false.
  EXPECT_FALSE(timers.cancel(first));
  EXPECT_TRUE(timers.cancel(holder));
  EXPECT_EQ(held.use_count(), 1);  // the cancelled callback is gone at once, not at its deadline
  ASSERT_TRUE(eventually([&] { return log.snapshot().size() == 2; }));
  EXPECT_EQ(log.snapshot(), (std::vector<int>{2, 3}));
  EXPECT_FALSE(timers.cancel(second));  // already fired
  EXPECT_FALSE(timers.cancel(424242));  // never armed
}

TEST(TimeoutManager, FailingCallbackIsLoggedAndLaterTimersStillFire) {
  LogCapture capture;
  TimeoutManager timers;
  std::atomic<bool> second{false};
  timers.start();
  // An exception that left the timer thread would end the process; here it has to become a log
  // line, and the timer due 10 ms later must still run.
  timers.add(0, [] { throw std::runtime_error("boom"); });
  timers.add(0.01, [&] { second = true; });
  EXPECT_TRUE(eventually([&] { return second.load(); }));
  EXPECT_FALSE(capture.messages("brivane.async").empty());
}

TEST(EventConsumerThread, CallbackErrorsAreLoggedAndConsumptionGoesOn) {
  LogCapture capture;
  QueueSource source;
  std::vector<std::string> seen;
  std::atomic<bool> shut_down{false};
  EventConsumerThread consumer(
      source,
      [&](const Event& e) {
        std::string s(e.data.begin(), e.data.end());
        seen.push_back(s);
        if (s == "bad") throw std::runtime_error("callback failed");
      },
      nullptr, [&] { shut_down = true; });
  consumer.start();
  source.feed("a");
  source.feed("bad");
  source.feed("c");
  // The end marker is queued after "c", so the join below returns once all three events have been
  // handled. seen is a plain vector and may be read only after that join.
  source.close();
  consumer.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "bad", "c"}));
  EXPECT_TRUE(shut_down);
  EXPECT_TRUE(capture.contains("consumer shutting down!"));
  bool logged_error = false;
  // Looks for one record with both the error level and the exception's text, as a match on the
  // text alone would accept a lower level.
  for (auto& r : capture.records()) {
    if (r.level == LogLevel::error && r.message.find("callback failed") != std::string::npos) logged_error = true;
  }
  EXPECT_TRUE(logged_error);
}

TEST(EventConsumerThread, QueueModePassesEventsThenTheEndMarker) {
  QueueSource source;
  auto out = std::make_shared<EventQueue>();
  EventConsumerThread consumer(source, nullptr, out, nullptr, true);
  consumer.start();
  source.feed("x", "incoming");
  // The meta text "error:close" is ordinary data to the consumer and must not end the stream; the
  // empty optional does that.
  source.feed("y", "error:close");
  source.close();
  consumer.join();
  // The consumer has been joined, so all three entries are already in the queue and the pops need
  // not wait for another thread.
  auto first = out->pop();
  auto second = out->pop();
  auto end = out->pop();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->meta, "incoming");
  EXPECT_EQ(second->meta, "error:close");
  EXPECT_FALSE(end.has_value());
  EXPECT_TRUE(out->empty());
}

TEST(EventSequence, RangeForStopsAtTheEndMarkerAndStaysEnded) {
  QueueSource source;
  source.feed("1");
  source.feed("2");
  source.close();
  // Queued behind the end marker. The loop stops before it, and next() must still report the end
  // although this event is waiting.
  source.feed("after end");
  EventSequence seq = source.event_source();
  std::string all;
  for (const Event& e : seq) all.append(e.data.begin(), e.data.end());
  EXPECT_EQ(all, "12");
  EXPECT_FALSE(seq.next().has_value());
}

TEST(ByteStreamAccumulator, GrowsByDoublingAndKeepsBytesInOrderAcrossDiscards) {
  QueueSource source;
  EventSequence seq = source.event_source();
  ByteStreamAccumulator acc(seq);
  EXPECT_EQ(acc.capacity(), 1024u);

  Bytes expected;
  auto feed = [&](std::size_t n) {
    Bytes chunk(n);
    // The value depends on the position in the whole stream, not in the chunk. As 7 is odd, the
    // pattern repeats only after 256 bytes, so lost or shifted bytes show up in the comparison.
    for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>((expected.size() + i) * 7 + 3);
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    source.queue->push(Event{chunk, {}});
  };

  feed(700);
  feed(700);
  // One chunk of 700 bytes is not enough, so the wait has to take both. 1400 bytes exceed 1024,
  // and a single doubling gives 2048.
  acc.wait(1400);
  EXPECT_EQ(acc.capacity(), 2048u);
  EXPECT_EQ(acc.size(), 1400u);

  acc.discard(100);
  // Indexes count from the first byte still held, so 0 now means stream position 100.
  EXPECT_EQ(acc[0], expected[100]);
  feed(3000);  // compacts the discarded front, then doubles twice: 1300 + 3000 needs 8192
  // Asks for 1301 bytes, but events are taken whole: the 3000-byte chunk brings the size to 4300.
  acc.wait(acc.size() + 1);
  EXPECT_EQ(acc.size(), 4300u);
  EXPECT_EQ(acc.capacity(), 8192u);
  auto view = acc.slice(0, acc.size());
  EXPECT_TRUE(std::equal(view.begin(), view.end(), expected.begin() + 100));

  source.close();
  EXPECT_THROW(acc.wait(acc.size() + 1), EndOfStream);
}

TEST(ByteStreamAccumulator, WaitReturnsAtOnceWhenEnoughIsHeld) {
  QueueSource source;
  EventSequence seq = source.event_source();
  ByteStreamAccumulator acc(seq);
  source.feed("abcdef");
  acc.wait(2);
  // Two bytes were asked for and the whole six-byte event was kept, so later waits up to 6 need no
  // further event.
  EXPECT_EQ(acc.size(), 6u);
  acc.discard(6);
  EXPECT_EQ(acc.size(), 0u);
  source.close();
  acc.wait(0);  // nothing needed, nothing read: must not throw
  EXPECT_THROW(acc.wait(1), EndOfStream);
}
