// The time-series parser on arbitrary payloads: in one go it either returns (a table or null) or
// fails with TimeSeriesError; read piece by piece (the first input byte picks the largest piece)
// it must agree with the one-go parse wherever it completes or fails.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "brivane_firmware_api/storage/timeseries.hpp"

using namespace brivane_firmware_api;

namespace {

struct Outcome {
  bool ended = false;  // completed or failed; false when the payload ran out first
  std::optional<ColumnTable> table;
  std::string error;
};

Outcome one_go(std::span<const std::uint8_t> payload, const date::time_zone* zone) {
  Outcome o;
  o.ended = true;
  try {
    o.table = TimeSeriesParser(zone).parse(payload);
  } catch (const TimeSeriesError& e) {
    o.error = e.what();
  }
  return o;
}

Outcome in_pieces(std::span<const std::uint8_t> payload, std::size_t cap, const date::time_zone* zone) {
  Outcome o;
  TimeSeriesParser parser(zone);
  try {
    parser.start_async();
    for (;;) {
      const auto piece = parser.next(cap);
      if (piece.size == 0) std::abort();  // asked for nothing while not done: a caller would spin
      if (piece.offset + piece.size > payload.size()) return o;
      if (!parser.feed(payload.subspan(piece.offset, piece.size))) break;
    }
    o.table = parser.take();
  } catch (const TimeSeriesError& e) {
    o.error = e.what();
  }
  o.ended = true;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const date::time_zone* const zone = date::locate_zone("Europe/Berlin");
  const std::size_t cap = data[0] % 32 + 1;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);

  const Outcome whole = one_go(payload, zone);
  if (whole.table) {
    const ColumnTable& t = *whole.table;
    // Touch every index entry and every stored cell (a table without values has a shape only).
    std::uint64_t sum = 0;  // unsigned: empty date-times are the lowest 64-bit value
    for (std::size_t i = 0; i < t.rows(); ++i) {
      sum += static_cast<std::uint64_t>(t.index()[i]);
      if (t.index_time(i)) sum += 1;
      if (t.has_metadata_id() && t.metadata_id(i)) sum += 1;
      for (std::size_t j = 0; t.has_values() && j < t.columns(); ++j) sum += static_cast<std::uint64_t>(t.value(i, j));
    }
    if (t.index().size() != t.rows()) std::abort();
    (void)sum;
  }
  const Outcome pieces = in_pieces(payload, cap, zone);
  if (pieces.ended) {
    if (pieces.error != whole.error) std::abort();
    if (pieces.table.has_value() != whole.table.has_value()) std::abort();
    if (pieces.table && !(*pieces.table == *whole.table)) std::abort();
  }
  return 0;
}
