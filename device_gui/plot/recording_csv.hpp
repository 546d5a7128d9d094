#pragma once
// A saved recording (a CSV file of the Download tab or `tavo-cli download`) read back for a plot,
// and the decimation that keeps a plot of a million samples fast without losing a peak. No Qt.
//
//   Recording r = read_recording("2023-05-04T12-30-15.123Z_C0FFEE012345.csv");
//   for (const auto& s : r.channels) {
//     auto points = decimate_min_max(r.time_ms, s.values, r.time_ms.front(), r.time_ms.back(), 800);
//   }
//
// The reader is this program's own: the whole file in memory, fields cut at the commas and
// numbers read with std::from_chars, so a million rows take well under a second.

#include <cstddef>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace device_gui {

// A file that is no recording of this program, or is damaged: the message says which line and why.
class RecordingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RecordingSignal {
  std::string column;  // the file's column name, "cbt [mC]"
  std::string label;   // "Core body temperature"
  std::string unit;    // "°C": one axis per unit
  std::vector<double> values;  // in `unit`; NaN where the file has no value
};

struct Recording {
  std::map<std::string, std::string> header;  // "ble_address" -> "C0:FF:...", ...
  std::vector<double> time_ms;                 // milliseconds since 1970 UTC, one per row
  std::vector<RecordingSignal> channels;        // the known signals the file holds values for
  std::vector<std::string> warnings;           // a file that ends in the middle of a row, ...
};

// Reads a recording from its text. RecordingError for a text that is not one of ours, a cell that
// is no whole number, a row with another number of fields than the header. A last row cut short
// (the file was copied while written) is left out with a warning.
Recording parse_recording(std::string_view text);
// The same from a file; RecordingError also when it cannot be read.
Recording read_recording(const std::filesystem::path& file);

struct PlotPoint {
  double x;
  double y;
};

// At most two points per pixel column between `x_min` and `x_max`: the lowest and the highest
// sample of the column, in the order they were recorded, so every peak and dip stays visible.
// NaN samples and samples outside the range are left out. `x` must not decrease.
std::vector<PlotPoint> decimate_min_max(const std::vector<double>& x, const std::vector<double>& y, double x_min,
                                        double x_max, int columns);

// A time axis whose ticks fall on round local times (every 5 minutes, every hour, ...): the span
// from `first_ms` to `last_ms` widened to whole steps, at most `max_ticks` ticks. `utc_offset_ms`
// is the local time's offset from UTC at the start, so that an hour starts at the local hour.
struct TimeTicks {
  double lo_ms = 0;
  double hi_ms = 0;
  int ticks = 2;
  double step_ms = 0;
};
TimeTicks round_time_ticks(double first_ms, double last_ms, double utc_offset_ms, int max_ticks = 9);

}  // namespace device_gui
