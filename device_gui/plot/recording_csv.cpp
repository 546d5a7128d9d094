/*
 * Turns the text of a saved recording into plot channels, thins them to the pixel width and finds
 * round ticks for the time axis. read_recording loads the bytes and hands them to parse_recording,
 * which walks them with Lines: the "sep=," line, the key=value header, the column names, then the
 * rows. The views that Lines and split give out point into that text, so it must outlive the
 * parse. A channel's values and time_ms grow together, one entry per row, so one index serves
 * both, and decimate_min_max relies on that pairing.
 */
#include "device_gui/plot/recording_csv.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include <fmt/format.h>

namespace device_gui {

namespace {

// Stands for a cell without a value: it keeps the row's place in the channel, and decimate_min_max
// skips it.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// One plottable column. The cell's whole number times `scale` gives the value in `unit`: 36812 in
// "cbt [mC]" becomes 36.812 °C.
struct Known {
  const char* column;
  const char* label;
  const char* unit;
  double scale;
};

// The signals a plot shows, by the export's column names of every storage format.
const Known KNOWN[] = {
    {"cbt [mC]", "Core body temperature", "°C", 0.001},
    {"temp_a0 [mC]", "Temperature A0", "°C", 0.001},
    {"temp_a1 [mC]", "Temperature A1", "°C", 0.001},
    {"hf [W/m2]", "Heat flux", "W/m²", 1},
    {"hf_a0 [W/m2]", "Heat flux A0", "W/m²", 1},
    {"hf_a0 [counts]", "Heat flux A0", "counts", 1},
    {"hf_a1 [counts]", "Heat flux A1", "counts", 1},
    {"hr [bpm]", "Heart rate", "bpm", 1},
    {"hr", "Heart rate", "bpm", 1},
    {"battery_voltage [mV]", "Battery", "V", 0.001},
};

// Matches the whole column name, unit included. The pointer goes into the static table, so it
// stays valid, and null means that the column is checked but not plotted.
const Known* known(std::string_view column) {
  for (const Known& k : KNOWN) {
    if (column == k.column) return &k;
  }
  return nullptr;
}

// Lines of a text, with their numbers from 1; the last one may lack its line end.
class Lines {
 public:
  explicit Lines(std::string_view text) : _text(text) {}
  // `ended` tells whether the line had its '\n'. For "a\r\nb" the first call gives "a" with true,
  // the second "b" with false, the third returns false. The parser uses this to tell a file cut
  // short from a damaged one.
  bool next(std::string_view& line, bool& ended) {
    if (_pos >= _text.size()) return false;
    auto end = _text.find('\n', _pos);
    ended = end != std::string_view::npos;
    if (!ended) end = _text.size();
    line = _text.substr(_pos, end - _pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Without a '\n', `end` is the text's size, so this steps past it and the next call stops at
    // the check above.
    _pos = end + 1;
    ++_number;
    return true;
  }
  std::size_t number() const { return _number; }

 private:
  std::string_view _text;
  std::size_t _pos = 0;
  std::size_t _number = 0;
};

// Gives one field more than there are commas, keeping empty ones: "a,,b" gives three and an empty
// line gives one empty field. Quotes have no special meaning.
std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    auto comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
}

// Limits a damaged cell to 40 bytes, so that it cannot flood the error message.
std::string shown(std::string_view cell) {
  std::string s(cell.substr(0, 40));
  if (cell.size() > 40) s += "...";
  return s;
}

}  // namespace

Recording parse_recording(std::string_view text) {
  Recording r;
  Lines lines(text);
  std::string_view line;
  bool ended = false;
  if (!lines.next(line, ended) || line != "sep=,") {
    throw RecordingError("This is no recording of this program: its first line is not \"sep=,\"");
  }
  // The header lines up to the empty line, then the table's column names.
  bool blank = false;
  while (lines.next(line, ended)) {
    if (line.empty()) {
      blank = true;
      break;
    }
    if (lines.number() > 40) break;
    auto eq = line.find('=');
    if (eq != std::string_view::npos) r.header[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  if (!blank) throw RecordingError("This is no recording of this program: no empty line ends its header");
  // The header is already read here, so a file without a table is returned with a warning and no
  // channels rather than refused.
  if (!lines.next(line, ended)) {
    r.warnings.push_back("The file holds the header only: nothing was recorded");
    return r;
  }
  const auto names = split(line);
  if (names.empty() || names[0].find("UTC-OFS=") == std::string_view::npos) {
    throw RecordingError(fmt::format("This is no recording of this program: line {} names no local-time column", lines.number()));
  }
  std::optional<std::size_t> time_column;
  std::vector<std::pair<std::size_t, const Known*>> wanted;  // field index, signal
  // Starts at 1 because field 0 is the local-time column, whose cells are text and are not read as
  // numbers.
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (names[i] == "timestamp [us]") time_column = i;
    if (const Known* k = known(names[i])) wanted.emplace_back(i, k);
  }
  if (!time_column) throw RecordingError("This is no recording of this program: it has no \"timestamp [us]\" column");
  // Channels are created in the order of `wanted`, so one index names the signal in both.
  for (const auto& [index, k] : wanted) r.channels.push_back({k->column, k->label, k->unit, {}});

  // Each field's destination: the time, a signal, or only checked.
  std::vector<int> target(names.size(), -1);
  // -2 marks the time, -1 a column that is only checked, and 0 or more is the index into `wanted`
  // and `channels`.
  target[*time_column] = -2;
  for (std::size_t s = 0; s < wanted.size(); ++s) target[wanted[s].first] = static_cast<int>(s);

  const std::size_t expected = names.size();
  // `line` still holds the column names here, and their length stands in for a row's. The guess
  // only sizes the reserves, so a wrong one costs memory or a reallocation, not rows.
  std::size_t remaining_guess = text.size() / std::max<std::size_t>(line.size(), 16);
  r.time_ms.reserve(remaining_guess);
  for (auto& s : r.channels) s.values.reserve(remaining_guess);

  while (lines.next(line, ended)) {
    // An empty line that does have its line end goes on to the field count and is refused there,
    // since a valid table has at least two columns.
    if (line.empty() && !ended) break;  // the file's last line end
    // Cut at the commas without building a list: this loop runs a million times.
    std::size_t field = 0;
    std::size_t start = 0;
    double time = NaN;
    const std::size_t row = r.time_ms.size();
    // Each channel gets its entry before the cells are read, so an empty cell leaves NaN and
    // `values[row]` exists. A row that is given up must take these entries back.
    for (auto& s : r.channels) s.values.push_back(NaN);
    bool cut_short = false;
    while (true) {
      auto comma = line.find(',', start);
      std::string_view cell = line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      // Checked before `target` and `names` are indexed, as both have just `expected` entries.
      if (field >= expected) {
        throw RecordingError(fmt::format("Line {} has more fields than the header names ({})", lines.number(), expected));
      }
      if (field > 0 && !cell.empty()) {
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(cell.data(), cell.data() + cell.size(), value);
        // The number must fill the whole cell: "12x", "1.5" and a value beyond 64 bits all fail.
        if (error != std::errc() || end != cell.data() + cell.size()) {
          // Only the last cell of a line without its end may be broken, such as a lone "-" where
          // the writing stopped. Anywhere else it is damage.
          if (!ended && comma == std::string_view::npos) {
            cut_short = true;
            break;
          }
          throw RecordingError(fmt::format("Line {}, column \"{}\": \"{}\" is no whole number", lines.number(),
                                           std::string(names[field]), shown(cell)));
        }
        const int t = target[field];
        if (t == -2) {
          // Microseconds to milliseconds. An empty time cell leaves the row's time NaN.
          time = static_cast<double>(value) / 1000.0;
        } else if (t >= 0) {
          const Known* k = wanted[static_cast<std::size_t>(t)].second;
          r.channels[static_cast<std::size_t>(t)].values[row] = static_cast<double>(value) * k->scale;
        }
      }
      ++field;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // Too few fields in a line with its end is damage; in one without, the file stopped there.
    if (!cut_short && field != expected) {
      if (!ended) {
        cut_short = true;
      } else {
        throw RecordingError(
            fmt::format("Line {} has {} fields where the header names {}", lines.number(), field, expected));
      }
    }
    if (cut_short) {
      // Takes back the NaN entries pushed for this row, whose time was not added, so that the
      // lengths agree again.
      for (auto& s : r.channels) s.values.pop_back();
      r.warnings.push_back(fmt::format("The file ends in the middle of line {}; the rows before it are shown", lines.number()));
      break;
    }
    r.time_ms.push_back(time);
  }
  // Only what the file holds values for: a heart rate column without a monitor stays empty.
  std::erase_if(r.channels, [](const RecordingSignal& s) {
    return std::none_of(s.values.begin(), s.values.end(), [](double v) { return !std::isnan(v); });
  });
  if (r.time_ms.empty()) r.warnings.push_back("The file holds no samples");
  return r;
}

Recording read_recording(const std::filesystem::path& file) {
  std::error_code ec;
  // Opening a folder as a stream can succeed on some systems, so it is ruled out first. An error
  // of the check itself counts as "no folder" and is left to the open below.
  if (std::filesystem::is_directory(file, ec)) throw RecordingError(fmt::format("{} is a folder, not a file", file.string()));
  std::ifstream in(file, std::ios::binary);
  if (!in) throw RecordingError(fmt::format("{} cannot be read", file.string()));
  std::string text;
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  // An empty file, or a size that could not be told (-1), leaves the text empty, and
  // parse_recording refuses it.
  if (size > 0) {
    text.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Drops the zero bytes left at the end when fewer bytes arrived than the size promised.
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw RecordingError(fmt::format("{} cannot be read", file.string()));
  try {
    return parse_recording(text);
  } catch (const RecordingError& e) {
    throw RecordingError(fmt::format("{}: {}", file.filename().string(), e.what()));
  }
}

std::vector<PlotPoint> decimate_min_max(const std::vector<double>& x, const std::vector<double>& y, double x_min,
                                        double x_max, int columns) {
  std::vector<PlotPoint> out;
  const std::size_t n = std::min(x.size(), y.size());
  // Written as a negation so that a NaN bound also gives an empty result.
  if (n == 0 || columns <= 0 || !(x_max >= x_min)) return out;
  const double width = x_max > x_min ? x_max - x_min : 1.0;
  const double per_column = static_cast<double>(columns) / width;
  constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  std::size_t lo = NONE, hi = NONE;  // the extremes of the column being filled
  long column = -1;
  // Emits the column's two extremes by index, thus in time order. Samples 5, 2, 9 at indexes 10,
  // 11, 12 give points 11 and 12; a single sample or a flat column gives one point.
  auto flush = [&] {
    if (lo == NONE) return;
    const std::size_t first = std::min(lo, hi), second = std::max(lo, hi);
    out.push_back({x[first], y[first]});
    if (second != first) out.push_back({x[second], y[second]});
    lo = hi = NONE;
  };
  out.reserve(static_cast<std::size_t>(columns) * 2);
  for (std::size_t i = 0; i < n; ++i) {
    const double yi = y[i], xi = x[i];
    if (std::isnan(yi) || std::isnan(xi) || xi < x_min || xi > x_max) continue;
    // A sample exactly at `x_max` would land one column too far: with 800 columns over 0 to 1000,
    // x = 1000 gives 800 and is put into 799.
    long c = std::min(static_cast<long>((xi - x_min) * per_column), static_cast<long>(columns) - 1);
    // A change of column closes the previous one for good, which is why `x` must not decrease.
    if (c != column) {
      flush();
      column = c;
      lo = hi = i;
      continue;
    }
    if (yi < y[lo]) lo = i;
    if (yi > y[hi]) hi = i;
  }
  flush();
  return out;
}

// Tries the steps from short to long and takes the first that fits. For 10:07 to 10:52 local time
// and 9 ticks, 5 minutes gives 10:05 to 10:55 with 11 ticks, too many; 10 minutes gives 10:00 to
// 11:00 with 7.
TimeTicks round_time_ticks(double first_ms, double last_ms, double utc_offset_ms, int max_ticks) {
  static constexpr double SECOND = 1000, MINUTE = 60 * SECOND, HOUR = 60 * MINUTE, DAY = 24 * HOUR;
  static constexpr double STEPS[] = {SECOND,      2 * SECOND,  5 * SECOND, 10 * SECOND, 15 * SECOND, 30 * SECOND,
                                     MINUTE,      2 * MINUTE,  5 * MINUTE, 10 * MINUTE, 15 * MINUTE, 30 * MINUTE,
                                     HOUR,        2 * HOUR,    3 * HOUR,   6 * HOUR,    12 * HOUR,   DAY,
                                     2 * DAY,     7 * DAY,     14 * DAY,   28 * DAY};
  TimeTicks out;
  // A reversed or non-finite span is handed back as it came, with the default 2 ticks and a step
  // of 0.
  if (!(last_ms >= first_ms) || !std::isfinite(first_ms) || !std::isfinite(last_ms) || max_ticks < 2) {
    out.lo_ms = first_ms;
    out.hi_ms = last_ms;
    return out;
  }
  for (double step : STEPS) {
    // In local time, rounded out to whole steps.
    double lo = std::floor((first_ms + utc_offset_ms) / step) * step - utc_offset_ms;
    double hi = std::ceil((last_ms + utc_offset_ms) / step) * step - utc_offset_ms;
    // A span of a single instant on a round time has equal ends; one step of width keeps the axis
    // from collapsing.
    if (hi <= lo) hi = lo + step;
    // Rounded because the division of doubles may fall just beside the whole number, which the
    // cast below would cut down.
    double intervals = std::round((hi - lo) / step);
    out = {lo, hi, static_cast<int>(intervals) + 1, step};
    if (intervals + 1 <= max_ticks) return out;
  }
  // Longer than the longest step allows: evenly spaced ticks over the span itself.
  return {first_ms, last_ms, max_ticks, (last_ms - first_ms) / (max_ticks - 1)};
}

}  // namespace device_gui
