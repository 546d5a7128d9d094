// The export of a download: one million rows of the logging data's layout (storage format 1, seven
// 16-bit native columns), in buckets as the readout delivers them (newest first), joined, converted,
// with the local time formatted, written as a CSV file. The same decoded data goes through a pandas
// pipeline doing the same work (bench/export_pandas.py with Debian's python3-pandas), in the same run.
//
//   bench_export [--rows N] [--repeat K] [--python PATH]   (defaults 1000000, 3, /usr/bin/python3)
//
// Figures (processor time of the process, so a busy machine does not skew the ratio; the median
// of K runs for our export, one pandas run):
//   export_rows_per_s=<rows per second of our export>
//   export_pandas_rows_per_s=<rows per second of the pandas pipeline>
//   export_vs_pandas=<pandas time / our time>
//   export_matches_pandas=<1 when both tables are the same text>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/process_usage.hpp"
#include "device_gui/download/export.hpp"

namespace {

using brivane_firmware_api::BucketStreamElement;
using brivane_firmware_api::ColumnTable;
using brivane_firmware_api::DType;
namespace fs = std::filesystem;

constexpr std::size_t COLUMNS = 7;
constexpr std::size_t ROWS_PER_BUCKET = 226;  // what a 4096-byte bucket of this layout holds

std::vector<BucketStreamElement> make_buckets(std::size_t rows) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> value(-32768, 32767);
  std::vector<BucketStreamElement> out;
  const std::int64_t start = 1'698'530'000'000'000;  // across the October change of Europe/Berlin
  std::size_t done = 0;
  std::uint64_t seq = 1;
  while (done < rows) {
    std::size_t n = std::min(ROWS_PER_BUCKET, rows - done);
    auto table = std::make_shared<ColumnTable>(DType::s16, n, COLUMNS);
    std::vector<std::int64_t> index(n);
    for (std::size_t r = 0; r < n; ++r) index[r] = start + static_cast<std::int64_t>(done + r) * 40'000;
    table->set_index(DType::ts, std::move(index));
    for (auto& v : table->mutable_values<std::int16_t>()) v = static_cast<std::int16_t>(value(random));
    BucketStreamElement e;
    e.sensor_id = "cbta:d";
    e.seq = seq;
    seq += 3;  // other endpoints' buckets in between
    e.data = std::move(table);
    out.push_back(std::move(e));
    done += n;
  }
  std::reverse(out.begin(), out.end());  // the readout walks from new to old
  return out;
}

void write_raw(const fs::path& path, const std::vector<BucketStreamElement>& buckets) {
  std::ofstream out(path, std::ios::binary);
  auto put = [&](auto v) { out.write(reinterpret_cast<const char*>(&v), sizeof v); };
  put(static_cast<std::uint64_t>(buckets.size()));
  for (const auto& b : buckets) {
    put(static_cast<std::uint64_t>(b.seq));
    put(static_cast<std::uint32_t>(b.data->rows()));
    put(static_cast<std::uint32_t>(b.data->columns()));
    auto index = b.data->index();
    out.write(reinterpret_cast<const char*>(index.data()), static_cast<std::streamsize>(index.size_bytes()));
    auto values = b.data->values<std::int16_t>();
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size_bytes()));
  }
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double export_once(const std::vector<BucketStreamElement>& buckets, const fs::path& out_path, const date::time_zone* zone,
                   const brivane_firmware_api::Json& metadata) {
  double start = brivane_bench::process_usage().cpu_seconds;
  {
    std::ofstream out(out_path, std::ios::binary);
    device_gui::write_export(out, buckets, "cbta:d", 1, metadata, 0, zone);
  }
  return brivane_bench::process_usage().cpu_seconds - start;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 1'000'000;
  int repeat = 3;
  std::string python = "/usr/bin/python3";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--python") == 0) python = argv[i + 1];
  }
  const char* zone_name = "Europe/Berlin";
  const date::time_zone* zone = date::locate_zone(zone_name);
  fs::path dir = fs::temp_directory_path() / ("bench-export-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  auto buckets = make_buckets(rows);
  brivane_firmware_api::Json metadata{{"ble_address", "C0:FF:EE:01:23:45"}, {"settings_str", ""}};
  std::vector<double> times;
  for (int i = 0; i < repeat; ++i) times.push_back(export_once(buckets, dir / "ours.csv", zone, metadata));
  std::sort(times.begin(), times.end());
  double ours = times[times.size() / 2];

  write_raw(dir / "buckets.bin", buckets);
  std::string command = python + " " + BENCH_EXPORT_PANDAS_SCRIPT + " " + (dir / "buckets.bin").string() + " " +
                        (dir / "pandas.csv").string() + " " + zone_name;
  double pandas = 0;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof line, pipe) != nullptr) pandas = std::atof(line);
    if (::pclose(pipe) != 0) pandas = 0;
  }
  if (pandas <= 0) {
    std::fprintf(stderr, "the pandas pipeline did not run (%s)\n", command.c_str());
  }

  // Our file without its 15 header lines is the table pandas wrote.
  std::string our_text = read_text(dir / "ours.csv");
  std::size_t table_start = 0;
  for (int i = 0; i < 15 && table_start != std::string::npos; ++i) table_start = our_text.find('\n', table_start) + 1;
  bool matches = pandas > 0 && our_text.compare(table_start, std::string::npos, read_text(dir / "pandas.csv")) == 0;

  std::printf("export_rows=%zu\n", rows);
  std::printf("export_rows_per_s=%.0f\n", static_cast<double>(rows) / ours);
  if (pandas > 0) {
    std::printf("export_pandas_rows_per_s=%.0f\n", static_cast<double>(rows) / pandas);
    std::printf("export_vs_pandas=%.1f\n", pandas / ours);
  }
  std::printf("export_matches_pandas=%d\n", matches ? 1 : 0);
  fs::remove_all(dir);
  return pandas > 0 && matches ? 0 : 1;
}
