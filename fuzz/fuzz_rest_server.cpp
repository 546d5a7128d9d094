// Any bytes a host may send arrive at the REST server as one packet: whatever they are, the
// server answers or drops them and never crashes. The simulated sensor's module gives it real
// routes, handlers and bodies to reach.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "brivane_firmware_api/core/blocking_queue.hpp"
#include "brivane_firmware_api/rest/device/event_loop.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/rest/device/rest_server.hpp"
#include "sim/serial/sensor.hpp"

using namespace brivane_firmware_api;

namespace {

class FuzzTransmission : public Transmission {
 public:
  void start() override {}
  void close() override {
    if (_closed.acquire()) _incoming->push(std::nullopt);
  }
  EventSequence event_source() override { return EventSequence::from_queue(_incoming); }
  void push(ByteView) override {}
  void inject(Bytes data) { _incoming->push(Event{std::move(data), META_INCOMING}); }

 private:
  std::shared_ptr<EventQueue> _incoming = std::make_shared<EventQueue>();
  OneShotSemaphore _closed;
};

// Counts the requests the server has finished with, from its log lines.
class Ended : public LogHandler {
 public:
  void emit(const LogRecord& record) override {
    const std::string& m = record.message;
    if (m.rfind("Request ", 0) != 0) return;
    if (m.find(" finished") == std::string::npos && m.find(" failed with exception") == std::string::npos &&
        m.find(" cancelled") == std::string::npos) {
      return;
    }
    std::lock_guard lock(mutex);
    ++count;
    cv.notify_all();
  }
  void wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return count >= n; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t count = 0;
};

struct Harness {
  Harness() {
    get_logger("brivane.device.rest").set_level(LogLevel::debug);
    get_logger("brivane.device.rest").add_handler(ended);
    server = std::make_unique<JsonRestServer>(link, nullptr, &loop.loop());
    server->register_module(sensor.module());
    server->start();
  }
  EventLoopThread loop{"fuzz"};
  std::shared_ptr<FuzzTransmission> link = std::make_shared<FuzzTransmission>();
  sim::SimulatedSensor sensor;
  std::shared_ptr<Ended> ended = std::make_shared<Ended>();
  std::unique_ptr<JsonRestServer> server;
  std::size_t sent = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness();  // lives for the whole run, like the server it holds
  harness->link->inject(Bytes(data, data + size));
  harness->ended->wait_for(++harness->sent);
  return 0;
}
