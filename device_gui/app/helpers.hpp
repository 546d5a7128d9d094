#pragma once
// Small operations the screens share. The ANT identifier of a sensor is ble_addr_to_ant in
// device_gui/model/device.hpp.

#include <filesystem>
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

// The installed data folder of the resources (the package's share/<name>/assets), fixed when the
// program is built.
std::filesystem::path installed_resource_folder();

// The folder of the application's resources (icon and images), first of: `override_folder` (the
// environment's TAVO_ASSETS_DIR) when not empty; "assets" beside the program, where a build folder
// keeps them, when it is a folder; `installed`, where the package puts them. An installed program
// never needs the build folder, and a build folder's program takes its own fresh assets before an
// older installed copy.
std::filesystem::path choose_resource_folder(const char* override_folder, const std::filesystem::path& program_folder,
                                             const std::filesystem::path& installed = installed_resource_folder());

}  // namespace device_gui
