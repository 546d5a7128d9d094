// Decoding recorded time series: one million rows of nine 16-bit columns, cut into payloads the
// size of storage buckets, parsed one by one and joined into one column table, as a download does.
//
//   bench_timeseries [--rows N] [--payload-rows R] [--repeat K]   (defaults 1000000, 226, 5)
//
// Figures are payload megabytes (10^6 bytes) per second of process CPU time on one thread:
//   timeseries_decode_cold_mb_per_s=<format 2, the first run of the process: every page of the
//       tables is fresh from the kernel>
// then, with the allocator keeping freed memory (as in a long-running program that has decoded
// before) and after one warm-up run, the median of K runs:
//   timeseries_decode_mb_per_s=<format 2 (dense, fixed interval), R rows per payload>
//   timeseries_decode_format1_mb_per_s=<format 1, column-major strides>
//   timeseries_decode_format4_mb_per_s=<format 4 sections>
//   timeseries_decode_large_payload_mb_per_s=<format 2 with 32767 rows per payload>
//   timeseries_decode_rows_per_s=<rows per second for the format 2 figure>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "bench/process_usage.hpp"
#include "sim/storage/timeseries_writer.hpp"

namespace {

using brivane_firmware_api::ColumnTable;
using brivane_firmware_api::DType;
using brivane_firmware_api::TimeSeriesParser;
using Payload = std::vector<std::uint8_t>;

constexpr std::size_t COLUMNS = 9;

std::vector<Payload> make_payloads(std::size_t rows, std::size_t per_payload,
                                   const std::function<Payload(const sim::SeriesContent&)>& write) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> sample(-3000, 3000);
  std::vector<Payload> out;
  std::int64_t start = 1'700'000'000'000'000;
  for (std::size_t done = 0; done < rows;) {
    sim::SeriesContent c;
    c.dtype = DType::s16;
    c.rows = std::min(per_payload, rows - done);
    c.columns = COLUMNS;
    c.start_time = start;
    c.interval_us = 4000;
    for (std::size_t i = 0; i < c.rows * COLUMNS; ++i) c.values.push_back(sample(rng));
    out.push_back(write(c));
    start += static_cast<std::int64_t>(c.rows) * c.interval_us;
    done += c.rows;
  }
  return out;
}

struct Figure {
  double mb_per_s;
  double rows_per_s;
};

// `warm_up` runs first, untimed; the figure is the median of the `repeat` runs after them.
Figure decode(const std::vector<Payload>& payloads, std::size_t rows, int warm_up, int repeat) {
  const auto* zone = date::locate_zone("Europe/Berlin");
  std::size_t bytes = 0;
  for (const auto& p : payloads) bytes += p.size();
  std::vector<double> seconds;
  for (int k = -warm_up; k < repeat; ++k) {
    const double t0 = brivane_bench::process_usage().cpu_seconds;
    // As a readout does: every bucket's table first, then one join.
    std::vector<ColumnTable> tables;
    tables.reserve(payloads.size());
    for (const auto& p : payloads) tables.push_back(*TimeSeriesParser(zone).parse(p));
    const ColumnTable all = ColumnTable::concat(tables);
    seconds.push_back(brivane_bench::process_usage().cpu_seconds - t0);
    if (k < 0) seconds.pop_back();
    if (all.rows() != rows) {
      std::fprintf(stderr, "decoded %zu rows, expected %zu\n", all.rows(), rows);
      std::exit(1);
    }
  }
  std::sort(seconds.begin(), seconds.end());
  const double median = std::max(seconds[seconds.size() / 2], 1e-6);
  return {static_cast<double>(bytes) / 1e6 / median, static_cast<double>(rows) / median};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 1'000'000;
  std::size_t per_payload = 226;  // about 4 KiB of payload, the size of a flash bucket
  int repeat = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc) {
      rows = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--payload-rows") == 0 && i + 1 < argc) {
      per_payload = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--rows N] [--payload-rows R] [--repeat K]\n", argv[0]);
      return 2;
    }
  }
  per_payload = std::clamp<std::size_t>(per_payload, 1, 32767);
  repeat = std::max(repeat, 1);

  const auto format2 = make_payloads(rows, per_payload, [](const auto& c) { return sim::write_format2(c); });
  const auto format1 = make_payloads(rows, per_payload, [](const auto& c) {
    // Column-major where the column stride fits its 16 bits, else rows padded by one element.
    if (2 * c.rows <= 32767) return sim::write_format1(c, {2, static_cast<std::int16_t>(2 * c.rows), false});
    return sim::write_format1(c, {2 * (COLUMNS + 1), 2, false});
  });
  // Sections: at most 32767 bytes of values, so no more than 1820 rows of nine columns each.
  const auto format4 = make_payloads(rows, std::min<std::size_t>(per_payload, 1820),
                                     [](const auto& c) { return sim::write_format4(c); });
  const auto large = make_payloads(rows, 32767, [](const auto& c) { return sim::write_format2(c); });

  std::printf("timeseries_decode_cold_mb_per_s=%.1f\n", decode(format2, rows, 0, 1).mb_per_s);

  // Freed blocks stay with the process instead of going back to the kernel, so later runs reuse
  // pages that have been touched before.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  const Figure f2 = decode(format2, rows, 1, repeat);
  std::printf("timeseries_decode_mb_per_s=%.1f\n", f2.mb_per_s);
  std::printf("timeseries_decode_format1_mb_per_s=%.1f\n", decode(format1, rows, 1, repeat).mb_per_s);
  std::printf("timeseries_decode_format4_mb_per_s=%.1f\n", decode(format4, rows, 1, repeat).mb_per_s);
  std::printf("timeseries_decode_large_payload_mb_per_s=%.1f\n", decode(large, rows, 1, repeat).mb_per_s);
  std::printf("timeseries_decode_rows_per_s=%.0f\n", f2.rows_per_s);
  return 0;
}
