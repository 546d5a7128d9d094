// Micro-benchmarks of the framing's pure parts: the two checksums, frame encoding and the frame
// decoder. Each reports its throughput as bytes_per_second (input bytes handled).
//
//   bench_micro_link [--benchmark_filter=REGEX] [other Google Benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "brivane_firmware_api/link/crc.hpp"
#include "brivane_firmware_api/link/frame_codec.hpp"

namespace {

using namespace brivane_firmware_api;

Bytes pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

void BM_Crc16(benchmark::State& state) {
  const Bytes data = pattern(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crc16_calc(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// A notification, a full-size frame, a storage bucket.
BENCHMARK(BM_Crc16)->Arg(20)->Arg(236)->Arg(4096);

void BM_Crc7(benchmark::State& state) {
  const Bytes data = pattern(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crc7_calc(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// A frame header; a longer run for the per-byte cost.
BENCHMARK(BM_Crc7)->Arg(3)->Arg(236);

void BM_EncodeDataFrame(benchmark::State& state) {
  const Bytes payload = pattern(static_cast<std::size_t>(state.range(0)));
  Bytes out;
  out.reserve(payload.size() + FrameBytes::FRAME_OVERHEAD);
  std::uint8_t seq = 0;
  for (auto _ : state) {
    out.clear();
    append_data_frame(out, FrameBytes::TMS_HEAD_DATA, seq++, payload);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size() + FrameBytes::FRAME_OVERHEAD));
}
// An empty priming frame, a small REST answer, a full-size frame.
BENCHMARK(BM_EncodeDataFrame)->Arg(0)->Arg(20)->Arg(230);

// Decodes a line of 64 data frames of range(0) payload bytes each, fed in chunks of range(1) bytes
// (0: the whole line at once). The numbers run 0..63, so with the default history every frame is
// new on every pass and its payload is copied out, as on a busy link.
void BM_DecodeFrames(benchmark::State& state) {
  const Bytes payload = pattern(static_cast<std::size_t>(state.range(0)));
  Bytes line;
  for (std::uint8_t seq = 0; seq < 64; ++seq) append_data_frame(line, FrameBytes::TMS_HEAD_DATA, seq, payload);
  const std::size_t chunk = state.range(1) > 0 ? static_cast<std::size_t>(state.range(1)) : line.size();
  FrameDecoder decoder;
  std::vector<FrameEvent> events;
  events.reserve(64);
  for (auto _ : state) {
    events.clear();
    for (std::size_t at = 0; at < line.size(); at += chunk) {
      decoder.feed(ByteView(line).subspan(at, std::min(chunk, line.size() - at)), events);
    }
    if (events.size() != 64 || !events.back().fresh) state.SkipWithError("the decoder lost frames");
    benchmark::DoNotOptimize(events.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
// Full-size and small frames, in 20-byte BLE notifications and all at once.
BENCHMARK(BM_DecodeFrames)->Args({230, 20})->Args({230, 0})->Args({20, 20})->Args({20, 0});

}  // namespace

BENCHMARK_MAIN();
