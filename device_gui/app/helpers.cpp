/*
 * Turns a battery voltage into a charge fraction and a JSON object into one line of key=value
 * text, keeping no state between calls.
 */
#include "device_gui/app/helpers.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "brivane_firmware_api/core/errors.hpp"

namespace device_gui {

double battery_percent_from_volt(double voltage) {
  // Tested first because clamp would let a NaN through.
  if (std::isnan(voltage)) return 0.01;
  // For example, 3.825 V gives 0.5, and 4.2 V is cut to 1.
  return std::clamp((voltage - 3.55) / 0.55, 0.01, 1.0);
}

namespace {

std::string plain(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::string:
      return "\"" + value.get<std::string>() + "\"";
    case nlohmann::ordered_json::value_t::number_float:
      return fmt::format("{}", value.get<double>());
    default:
      // Invalid UTF-8 inside nested values is replaced instead of throwing.
      return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
}

}  // namespace

std::string format_key_values_dict(const nlohmann::ordered_json& input) {
  if (!input.is_object()) throw brivane_firmware_api::InvalidValue("format_key_values_dict needs a JSON object");
  std::string out;
  for (const auto& [key, value] : input.items()) {
    if (!out.empty()) out += ", ";
    out += key + "=" + plain(value);
  }
  return out;
}

}  // namespace device_gui
