// Micro-benchmark of the wire JSON emitter: the text a REST body travels as (", " and ": "
// separators, non-ASCII written as \u escapes). Reports the emitter's throughput in bytes of wire
// text per second for bodies of the shapes the device exchanges.

#include <benchmark/benchmark.h>

#include <string>

#include "brivane_firmware_api/link/packet.hpp"

using brivane_firmware_api::Json;
using brivane_firmware_api::dump_wire_json;

namespace {

// A small answer: a handful of numbers and short texts ("/battery", "/version").
Json small_answer() {
  return Json{{"v", 3950}, {"p", 87}, {"charging", false}, {"device_id", "TAVO-SIM-1234"}, {"fw", "2.14.3"}};
}

// A record of about 200 bytes, as the benchmarks over the link read.
Json record() { return Json{{"index", 3}, {"text", std::string(170, 'd')}}; }

// Settings with nested maps, a list and text outside ASCII (escaped on the wire).
Json settings() {
  Json body = {{"s", 7}, {"name", "Läufer Øre – Zürich"}, {"algo", {{"gain", 1.25}, {"offset", -0.5}, {"mode", "auto"}}}};
  Json list = Json::array();
  for (int i = 0; i < 32; ++i) list.push_back(Json{{"ch", i}, {"on", i % 3 == 0}, {"k", 0.001 * i}});
  body["channels"] = list;
  return body;
}

// A bulk body: many numbers, as an upload chunk or a time-series description carries them.
Json numbers() {
  Json values = Json::array();
  for (int i = 0; i < 2000; ++i) values.push_back(i * 37 % 100003 - 50000);
  return Json{{"offset", 4096}, {"values", values}};
}

void emit(benchmark::State& state, const Json& body) {
  std::size_t bytes = dump_wire_json(body).size();
  for (auto _ : state) {
    std::string text = dump_wire_json(body);
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK_CAPTURE(emit, small_answer, small_answer());
BENCHMARK_CAPTURE(emit, record_200b, record());
BENCHMARK_CAPTURE(emit, settings_non_ascii, settings());
BENCHMARK_CAPTURE(emit, numbers_2000, numbers());

BENCHMARK_MAIN();
