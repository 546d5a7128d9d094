#pragma once
// A scripted far end for the layers above the framing: records what is pushed, lets the test
// deliver events, and can answer or refuse pushes by itself.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brivane_firmware_api/core/events.hpp"
#include "brivane_firmware_api/link/transmission.hpp"

namespace brivane_test {

class FakeTransmission : public brivane_firmware_api::Transmission {
 public:
  using Bytes = brivane_firmware_api::Bytes;
  using Event = brivane_firmware_api::Event;
  // Called for every push (outside the lock); may deliver events or throw to refuse the packet.
  std::function<void(FakeTransmission&, const Bytes&)> on_push;
  // Thrown by start() when set.
  std::function<void()> on_start;
  // Called by the first close() once the link has ended; may throw, as a failing port close does.
  std::function<void()> on_close;

  void start() override {
    if (on_start) on_start();
    std::lock_guard lock(_mutex);
    _started = true;
  }
  void close() override {
    {
      std::lock_guard lock(_mutex);
      if (_closed) return;
      _closed = true;
      ++_close_calls;
    }
    _queue->push(std::nullopt);
    if (on_close) on_close();
  }
  brivane_firmware_api::EventSequence event_source() override {
    return brivane_firmware_api::EventSequence::from_queue(_queue);
  }
  void push(brivane_firmware_api::ByteView packet) override {
    Bytes data(packet.begin(), packet.end());
    if (on_push) on_push(*this, data);
    {
      std::lock_guard lock(_mutex);
      _pushed.push_back(data);
    }
    _cv.notify_all();
  }
  brivane_firmware_api::TransmissionSettings* settings() override { return &_settings; }

  // The far end sends something.
  void deliver(Bytes data, std::string meta = META_INCOMING) { _queue->push(Event{std::move(data), std::move(meta)}); }
  // The link ends by itself (device gone).
  void end() { close(); }

  std::vector<Bytes> pushed() const {
    std::lock_guard lock(_mutex);
    return _pushed;
  }
  std::size_t pushed_count() const {
    std::lock_guard lock(_mutex);
    return _pushed.size();
  }
  bool wait_pushed(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(_mutex);
    return _cv.wait_for(lock, timeout, [&] { return _pushed.size() >= n; });
  }
  bool started() const {
    std::lock_guard lock(_mutex);
    return _started;
  }
  bool closed() const {
    std::lock_guard lock(_mutex);
    return _closed;
  }

 private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _cv;
  std::vector<Bytes> _pushed;
  bool _started = false;
  bool _closed = false;
  int _close_calls = 0;
  std::shared_ptr<brivane_firmware_api::EventQueue> _queue = std::make_shared<brivane_firmware_api::EventQueue>();
  brivane_firmware_api::TransmissionSettings _settings;
};

}  // namespace brivane_test
