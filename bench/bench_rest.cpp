// REST round trips between a host client (framing, router, log filter, JSON client) and a JSON
// REST server on the device side of the framing, over the in-memory byte-stream pair.
//
// Prints key=value lines, among them
//   rest_roundtrips_per_s=<sequential GETs per second over the link without timing model>
//   get_latency_ratio=<mean GET latency with the BLE timing model / the model's minimum for one
//                      request frame and one answer frame>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brivane_firmware_api/rest/channels.hpp"
#include "brivane_firmware_api/rest/device/event_loop.hpp"
#include "brivane_firmware_api/rest/device/rest_server.hpp"
#include "sim/link/memory_stream.hpp"

using namespace brivane_firmware_api;
using Clock = std::chrono::steady_clock;

namespace {

const Json BATTERY = Json{{"voltage", 3900}, {"percent", 87}};

struct Pair {
  sim::MemoryLink link;
  EventLoopThread device_loop{"device"};
  std::unique_ptr<JsonRestServer> server;
  std::shared_ptr<RestClient> client;

  explicit Pair(sim::MemoryLinkOptions options) : link(options) {
    auto module = std::make_shared<RestModule>("bench", "Device");
    module->route("get_battery", "/battery", "R", [](const HandlerArgs&) { return BATTERY; });
    server = std::make_unique<JsonRestServer>(std::make_shared<TransmissionSerial>(link.b()), nullptr,
                                              &device_loop.loop());
    server->register_module(module);
    server->start();
    client = stack_rest_client(std::make_shared<TransmissionSerial>(link.a()), "rest:pjt", {.request_timeout = 10});
    client->start();
  }
  ~Pair() {
    client->stop();
    server->stop();
  }

  // Mean seconds per GET over `count` sequential requests; exits on a failed request.
  double mean_get_seconds(int count) {
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      auto request = client->read("/battery");
      if (request->status_code() != STATUS_CODE_OK) {
        std::fprintf(stderr, "GET /battery failed: %s\n", request->status_message().c_str());
        std::exit(1);
      }
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / count;
  }
};

// Connection events a frame of `size` bytes needs under the model: chunks of chunk_size bytes,
// chunks_per_event per event, and nothing written goes out before the next event.
double frame_events(std::size_t size, const sim::BleTiming& ble) {
  std::size_t chunks = (size + ble.chunk_size - 1) / ble.chunk_size;
  return static_cast<double>((chunks + ble.chunks_per_event - 1) / ble.chunks_per_event);
}

}  // namespace

int main(int argc, char** argv) {
  int roundtrips = 2000;
  int ble_gets = 100;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--roundtrips") == 0 && i + 1 < argc) {
      roundtrips = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--ble-gets") == 0 && i + 1 < argc) {
      ble_gets = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--roundtrips N] [--ble-gets N]\n", argv[0]);
      return 2;
    }
  }

  double plain_mean = 0;
  {
    Pair pair({});
    pair.mean_get_seconds(20);  // warm up
    plain_mean = pair.mean_get_seconds(roundtrips);
  }

  sim::MemoryLinkOptions ble_options;
  ble_options.ble = sim::BleTiming{};
  const auto& ble = *ble_options.ble;
  double ble_mean = 0;
  {
    Pair pair(ble_options);
    pair.mean_get_seconds(5);
    ble_mean = pair.mean_get_seconds(ble_gets);
  }

  Bytes request = PacketJsonTransfer::get("/battery").buffer;
  Bytes answer = PacketRawTransfer::response("/battery", 200, dump_wire_json(BATTERY)).buffer;
  std::size_t request_frame = TransmissionSerial::encode_data_frame(TransmissionSettings::TMS_HEAD_DATA, 0, request).size();
  std::size_t answer_frame = TransmissionSerial::encode_data_frame(TransmissionSettings::TMS_HEAD_DATA, 0, answer).size();
  double interval = std::chrono::duration<double>(ble.interval).count();
  double model_minimum = (frame_events(request_frame, ble) + frame_events(answer_frame, ble)) * interval;

  std::printf("roundtrips=%d\n", roundtrips);
  std::printf("mean_get_s=%.6f\n", plain_mean);
  std::printf("rest_roundtrips_per_s=%.1f\n", 1.0 / plain_mean);
  std::printf("ble_gets=%d\n", ble_gets);
  std::printf("request_frame_bytes=%zu\n", request_frame);
  std::printf("answer_frame_bytes=%zu\n", answer_frame);
  std::printf("ble_model_minimum_s=%.6f\n", model_minimum);
  std::printf("ble_mean_get_s=%.6f\n", ble_mean);
  std::printf("get_latency_ratio=%.3f\n", ble_mean / model_minimum);
  return 0;
}
