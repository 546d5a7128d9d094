#pragma once
// Small operations the screens share. The ANT identifier of a sensor is ble_addr_to_ant in
// device_gui/model/device.hpp.

#include <string>

#include <nlohmann/json.hpp>

namespace device_gui {

// Battery charge as a fraction from the voltage: (volt - 3.55) / 0.55, kept between 0.01 and 1.
// A voltage that is not a number counts as empty (0.01): an unknown charge must not pass for a
// full one.
double battery_percent_from_volt(double voltage);

// "a=1, b=\"two\"": each entry of the object in its order, key "=" value, joined by ", ". Texts are
// written between double quotes as they are, numbers in their shortest form (1.0 as 1, 0.1 as
// 0.1), true, false and null as such, arrays and objects as compact JSON. Empty object: "".
// Throws brivane_firmware_api::InvalidValue when `input` is not an object.
std::string format_key_values_dict(const nlohmann::ordered_json& input);

}  // namespace device_gui
