#pragma once
// A recording as the export writes it, for the tests of the plot.

#include <sstream>
#include <string>

#include "device_gui/download/export.hpp"

namespace brivane_test {

// A recording as the export writes it: format 1 logging data, `rows` samples 10 ms apart.
inline std::string exported(std::size_t rows, bool with_hr = true) {
  using namespace device_gui;
  ExportTable table;
  table.index_name = "time [UTC-OFS=+0000]";
  table.zone = date::locate_zone("UTC");
  table.names = {"timestamp [us]", "temp_a0 [mC]", "hr", "battery_voltage [mV]", "cbt [mC]"};
  table.columns.resize(table.names.size());
  for (std::size_t i = 0; i < rows; ++i) {
    table.columns[0].push_back(1'700'000'000'000'000 + static_cast<std::int64_t>(i) * 10'000);
    table.columns[1].push_back(33000 + static_cast<std::int64_t>(i % 100));
    table.columns[2].push_back(with_hr ? 60 + static_cast<std::int64_t>(i % 7) : MISSING);
    table.columns[3].push_back(i == 3 ? MISSING : 4000);
    table.columns[4].push_back(37000 + static_cast<std::int64_t>(i));
  }
  Json metadata = {{"ble_address", "C0:FF:EE:01:23:45"}, {"device_id", "TAVO-1"}, {"settings_str", "a=1"}};
  std::ostringstream out;
  write_csv(out, &table, &metadata);
  return out.str();
}

// Format 0 logging data: every signal of the older layout, more than a chart theme has colours.
inline std::string exported_wide(std::size_t rows) {
  using namespace device_gui;
  ExportTable table;
  table.index_name = "time [UTC-OFS=+0000]";
  table.zone = date::locate_zone("UTC");
  table.names = {"timestamp [us]", "hf_a0 [counts]", "temp_a0 [mC]", "hf_a1 [counts]", "temp_a1 [mC]",
                 "ax", "ay", "az", "battery_voltage [mV]", "cbt [mC]"};
  table.columns.resize(table.names.size());
  for (std::size_t i = 0; i < rows; ++i) {
    table.columns[0].push_back(1'700'000'000'000'000 + static_cast<std::int64_t>(i) * 10'000'000);
    for (std::size_t c = 1; c < table.names.size(); ++c) {
      table.columns[c].push_back(static_cast<std::int64_t>(1000 * c + i % 10));
    }
  }
  Json metadata = {{"ble_address", "C0:FF:EE:01:23:45"}, {"device_id", "TAVO-1"}, {"settings_str", "a=1"}};
  std::ostringstream out;
  write_csv(out, &table, &metadata);
  return out.str();
}

}  // namespace brivane_test
