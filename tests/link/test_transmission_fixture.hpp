#pragma once
// Helpers of the framing tests: frame builders written independently of the library's encoder,
// a collector of a transmission's events, and a fixture where the test plays the far end by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brivane_firmware_api/link/crc.hpp"
#include "brivane_firmware_api/link/transmission.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/memory_stream.hpp"

namespace brivane_firmware_api {
// Readable events in test failures: meta, size and the first bytes.
inline void PrintTo(const Event& event, std::ostream* os) {
  *os << "{" << event.meta << ", " << event.data.size() << " bytes:";
  for (std::size_t i = 0; i < event.data.size() && i < 8; ++i) *os << " " << static_cast<int>(event.data[i]);
  *os << (event.data.size() > 8 ? " ...}" : "}");
}
}  // namespace brivane_firmware_api

namespace brivane_test {

using namespace std::chrono_literals;
using brivane_firmware_api::Event;
using brivane_firmware_api::Transmission;
using brivane_firmware_api::TransmissionSerial;
using Settings = brivane_firmware_api::TransmissionSerial::Settings;

inline Bytes hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A data frame as the far end would build it.
inline Bytes data_frame(std::uint8_t seq, const Bytes& payload, std::uint8_t kind = 0x5A) {
  Bytes f{kind, static_cast<std::uint8_t>(payload.size() + 6), seq};
  f.push_back(brivane_firmware_api::crc7_calc(f));
  f.insert(f.end(), payload.begin(), payload.end());
  auto crc = brivane_firmware_api::crc16_calc(payload);
  f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

inline Bytes answer_frame(std::uint8_t answer, std::uint8_t seq) {
  Bytes f{0xA5, answer, seq};
  f.push_back(brivane_firmware_api::crc7_calc(f));
  return f;
}
inline Bytes ack(std::uint8_t seq) { return answer_frame(0xDA, seq); }
inline Bytes nack(std::uint8_t seq) { return answer_frame(0x93, seq); }
inline Bytes overload(std::uint8_t seq) { return answer_frame(0x26, seq); }

// Settings whose answer time-out suits a test: long when the test answers every frame itself (so
// no time-out interferes however slow the machine is), short when the test waits for time-outs.
inline Settings settings_with_timeout(double ack_timeout) {
  Settings s;
  s.ack_timeout = ack_timeout;
  return s;
}

// Drains a transmission's event sequence on a thread of its own.
class EventCollector {
 public:
  explicit EventCollector(Transmission& transmission)
      : _thread([this, &transmission] {
          auto sequence = transmission.event_source();
          while (auto event = sequence.next()) {
            std::lock_guard lock(_mutex);
            _events.push_back(std::move(*event));
            _cv.notify_all();
          }
          std::lock_guard lock(_mutex);
          _ended = true;
          _cv.notify_all();
        }) {}
  // The transmission must have been closed (or its link ended) before.
  ~EventCollector() { _thread.join(); }
  EventCollector(const EventCollector&) = delete;
  EventCollector& operator=(const EventCollector&) = delete;

  std::vector<Event> events() const {
    std::lock_guard lock(_mutex);
    return _events;
  }
  bool ended() const {
    std::lock_guard lock(_mutex);
    return _ended;
  }
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(_mutex);
    return _cv.wait_for(lock, timeout, [&] { return _events.size() >= count; });
  }
  bool wait_ended(std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(_mutex);
    return _cv.wait_for(lock, timeout, [&] { return _ended; });
  }
  // Waits until `done(events, ended)` holds.
  bool wait_until(const std::function<bool(const std::vector<Event>&, bool)>& done,
                  std::chrono::milliseconds timeout = 30s) const {
    std::unique_lock lock(_mutex);
    return _cv.wait_for(lock, timeout, [&] { return done(_events, _ended); });
  }

 private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _cv;
  std::vector<Event> _events;
  bool _ended = false;
  std::thread _thread;
};

// Threads of this process right now.
inline int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The thread count to come back to. Starting one thread first lets runtime helpers that appear with
// the first thread (ThreadSanitizer's background thread) exist already.
inline int baseline_thread_count() {
  std::thread([] {}).join();
  return thread_count();
}

// Waits (generously) until the process is back to `expected` threads; the kernel may report a
// joined thread for a moment after pthread_join returned.
inline bool wait_thread_count(int expected, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (thread_count() != expected) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The link under test on end "a" of an in-memory pair; the test holds end "b" and plays the far
// end: it reads exactly what the link wrote and injects exact answer bytes.
class ScriptedFarEnd : public ::testing::Test {
 protected:
  void make(Settings settings = settings_with_timeout(30), MemoryLinkOptions options = {}) {
    link = std::make_unique<MemoryLink>(options);
    far = link->b();
    tx = std::make_unique<TransmissionSerial>(link->a(), settings);
    collector = std::make_unique<EventCollector>(*tx);
  }

  // Starts the link and answers its priming frames, so the next frame carries number 8.
  void start_primed(Settings settings = settings_with_timeout(30), MemoryLinkOptions options = {}) {
    make(settings, options);
    tx->start();
    for (int n = 0; n < settings.seq_num_history_length; ++n) {
      Bytes f = read_frame();
      ASSERT_EQ(f.size(), 6u);
      far->write(ack(f[2]));
    }
  }

  void TearDown() override {
    if (tx) tx->close();
    collector.reset();
    tx.reset();
    link.reset();
  }

  // Reads one frame (data or answer) from what the link wrote.
  Bytes read_frame(std::chrono::milliseconds timeout = 10s) {
    Bytes head = far->read(4, timeout);
    if (head.size() < 4) return head;
    if (head[0] == 0xA5) return head;
    Bytes rest = far->read(head[1] - 4u, timeout);
    return concat({head, rest});
  }

  // Returns once the transmitter has handled everything queued before. The answer to a frame is
  // queued behind (and below) earlier pushes and answers, so it is written after they were taken;
  // their callbacks run right after that write, so a second round trip waits for them too. Uses
  // numbers the tests leave alone.
  void sync_with_transmitter() {
    for (std::uint8_t seq : {0xF0, 0xF1}) {
      far->write(data_frame(seq, {}));
      ASSERT_EQ(far->read(4), ack(seq));
    }
  }

  // Everything that follows until the link has been quiet for a while; used to show that nothing
  // (more) was sent. A slow machine can only make this pass wrongly, never fail wrongly.
  Bytes quiet_wire() { return far->read_until_quiet(150ms); }

  LogCapture log{brivane_firmware_api::LogLevel::debug};
  std::unique_ptr<MemoryLink> link;
  std::shared_ptr<MemoryStream> far;
  std::unique_ptr<TransmissionSerial> tx;
  std::unique_ptr<EventCollector> collector;
};

}  // namespace brivane_test
