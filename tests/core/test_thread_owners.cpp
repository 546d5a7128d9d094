// The threaded objects of the core layer, stopped and destroyed from their own threads: from the
// callback a user gave them, which is where a link is usually closed.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>

#include "brivane_firmware_api/rest/device/event_loop.hpp"
#include "brivane_firmware_api/core/events.hpp"
#include "tests/support/eventually.hpp"

using namespace brivane_firmware_api;
using brivane_test::eventually;

namespace {

class QueueSource : public EventSource {
 public:
  void start() override {}
  void close() override { queue->push(std::nullopt); }
  EventSequence event_source() override { return EventSequence::from_queue(queue); }

  std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
};

// An object with a thread, and how to stop it.
struct Made {
  std::shared_ptr<void> owner;
  std::function<void()> stop;
};

// Builds the object so that its own thread calls `on_own_thread` once, soon.
using Maker = std::function<Made(std::function<void()> on_own_thread)>;

struct OwnThreadCase {
  const char* name;
  Maker make;
};

// What owns a consumer closes its source first, so the consumer's sequence ends.
struct ConsumerOwner {
  QueueSource source;
  std::atomic<bool> shut_down{false};
  std::unique_ptr<EventConsumerThread> consumer;
  ~ConsumerOwner() { source.close(); }
};

const OwnThreadCase kCases[] = {
    {"EventConsumerThread, from its event callback",
     [](std::function<void()> on_own_thread) {
       auto owner = std::make_shared<ConsumerOwner>();
       owner->consumer = std::make_unique<EventConsumerThread>(
           owner->source, [on_own_thread](const Event&) { on_own_thread(); });
       owner->consumer->start();
       owner->source.queue->push(Event{{1}, {}});
       auto* raw = owner.get();
       return Made{owner, [raw] { raw->consumer->join(); }};
     }},
    {"EventConsumerThread, from its shutdown callback",
     [](std::function<void()> on_own_thread) {
       auto owner = std::make_shared<ConsumerOwner>();
       owner->consumer = std::make_unique<EventConsumerThread>(owner->source, nullptr, nullptr, on_own_thread);
       owner->consumer->start();
       owner->source.close();
       auto* raw = owner.get();
       return Made{owner, [raw] { raw->consumer->join(); }};
     }},
    {"TimeoutManager, from a timer callback",
     [](std::function<void()> on_own_thread) {
       auto timers = std::make_shared<TimeoutManager>();
       timers->start();
       timers->add(0.0, on_own_thread);
       auto* raw = timers.get();
       return Made{timers, [raw] {
                     raw->shutdown();
                     raw->join();
                   }};
     }},
    {"EventLoopThread, from a handler on its loop",
     [](std::function<void()> on_own_thread) {
       auto loop = std::make_shared<EventLoopThread>("self-owned");
       call_soon_threadsafe(loop->loop(), on_own_thread);
       auto* raw = loop.get();
       return Made{loop, [raw] { raw->stop(); }};
     }},
};

}  // namespace

TEST(ThreadOwners, DestroyedFromTheirOwnThread) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Made made;
    std::latch ready(1);
    std::atomic<bool> done{false};
    made = c.make([&] {
      ready.wait();
      made.owner.reset();
      done = true;
    });
    ready.count_down();
    EXPECT_TRUE(eventually([&] { return done.load(); }));
  }
}

TEST(ThreadOwners, StoppedFromTheirOwnThreadThenDestroyedElsewhere) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Made made;
    std::latch ready(1);
    std::atomic<bool> done{false};
    made = c.make([&] {
      ready.wait();
      made.stop();
      done = true;
    });
    ready.count_down();
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    made.owner.reset();  // joins what is left; must not hang
  }
}
