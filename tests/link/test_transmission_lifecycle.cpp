// Starting and ending the framing's threads: closing while it starts, twice, from its own thread,
// destroying it from its own thread, threads that cannot start, and a stream that never ends.
#include "tests/link/test_transmission_fixture.hpp"

#include <atomic>
#include <future>
#include <system_error>

#include "brivane_firmware_api/core/worker_thread.hpp"

namespace brivane_test {
namespace {

using brivane_firmware_api::EventQueue;
using brivane_firmware_api::EventSequence;
using brivane_firmware_api::ThreadStartFault;

// A byte stream that accepts every write and calls the test's hooks. The hooks are set before the
// link starts; the write hook runs once, on whichever link thread writes first.
class HookStream : public brivane_firmware_api::ByteStream {
 public:
  std::function<void()> on_start;
  std::function<void()> on_first_write;
  bool ends_on_close = true;

  void start() override {
    if (on_start) on_start();
  }
  void close() override {
    if (ends_on_close) end();
  }
  void end() { _inbox->push(std::nullopt); }
  EventSequence event_source() override { return EventSequence::from_queue(_inbox); }
  std::size_t write(ByteView buffer) override {
    if (on_first_write && !_written.exchange(true)) on_first_write();
    return buffer.size();
  }

 private:
  std::shared_ptr<EventQueue> _inbox = std::make_shared<EventQueue>();
  std::atomic<bool> _written{false};
};

// Reads a sequence to its end on a thread of its own; the link may be gone by then.
class SequenceReader {
 public:
  explicit SequenceReader(EventSequence sequence)
      : _ended(std::async(std::launch::async, [sequence = std::move(sequence)]() mutable {
          std::vector<Event> events;
          while (auto event = sequence.next()) events.push_back(std::move(*event));
          return events;
        })) {}
  bool wait_ended() { return _ended.wait_for(20s) == std::future_status::ready; }
  std::vector<Event> events() { return _ended.get(); }

 private:
  std::future<std::vector<Event>> _ended;
};

TEST(TransmissionLifecycle, EndsItsThreadsWhicheverWayItIsStoppedAndNeverOnAFreedObject) {
  enum class Way { close_during_start, close_twice, close_from_its_thread, destroyed_from_its_thread,
                   transmitter_cannot_start, receiver_cannot_start };
  struct Case {
    const char* name;
    Way way;
  };
  const Case cases[] = {
      {"closed while its stream starts", Way::close_during_start},
      {"closed twice", Way::close_twice},
      {"closed from its own thread", Way::close_from_its_thread},
      {"destroyed from its own thread", Way::destroyed_from_its_thread},
      {"the transmitter cannot start", Way::transmitter_cannot_start},
      {"the receiver cannot start", Way::receiver_cannot_start},
  };
  const int before = baseline_thread_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<HookStream>();
    auto owner = std::make_shared<std::unique_ptr<TransmissionSerial>>(
        std::make_unique<TransmissionSerial>(stream, settings_with_timeout(30)));
    TransmissionSerial* tx = owner->get();
    SequenceReader reader(tx->event_source());
    tx->push(text_bytes("pending"));
    std::optional<ThreadStartFault> fault;
    std::promise<void> started;
    switch (c.way) {
      case Way::close_during_start:
        stream->on_start = [tx] { tx->close(); };
        break;
      case Way::close_from_its_thread:
        stream->on_first_write = [tx] { tx->close(); };
        break;
      case Way::destroyed_from_its_thread:
        // Its own thread may destroy it once nobody else is inside it: here, once start() has
        // returned (destroying it while start() still runs on the test's thread would free the
        // object under that call).
        stream->on_first_write = [owner, gate = started.get_future().share()] {
          gate.wait();
          owner->reset();
        };
        break;
      case Way::transmitter_cannot_start:
        fault.emplace("tms-", 0);
        break;
      case Way::receiver_cannot_start:
        fault.emplace("tms-", 1);
        break;
      case Way::close_twice:
        break;
    }
    if (fault) {
      EXPECT_THROW(tx->start(), std::system_error);
      EXPECT_EQ(fault->refused(), 1);
    } else {
      tx->start();
    }
    started.set_value();
    if (c.way == Way::close_twice) {
      tx->close();
      tx->close();
    }
    // Every way ends the event sequence without the object being destroyed first.
    ASSERT_TRUE(reader.wait_ended());
    auto events = reader.events();
    if (c.way != Way::close_from_its_thread && c.way != Way::destroyed_from_its_thread) {
      // The one pushed packet was never written (or its write was cut by the close).
      EXPECT_EQ(events, (std::vector<Event>{{text_bytes("pending"), "error:close"}}));
    }
    fault.reset();
    owner->reset();
  }
  EXPECT_TRUE(wait_thread_count(before));
}

TEST(TransmissionLifecycle, AStreamThatNeverEndsCostsTheDestructorOnlyItsBound) {
  LogCapture log;
  auto stream = std::make_shared<HookStream>();
  stream->ends_on_close = false;
  const int before = baseline_thread_count();
  {
    TransmissionSerial tx(stream, settings_with_timeout(30), 0ms);
    tx.start();
  }
  EXPECT_TRUE(log.contains("Thread tms-receive did not stop within 0 ms; left running"));
  // The receiver left behind still reads the stream; it ends with it, on nothing freed.
  stream->end();
  EXPECT_TRUE(wait_thread_count(before));
}

}  // namespace
}  // namespace brivane_test
