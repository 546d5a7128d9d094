#pragma once
// The JSON value of the whole tree: ordered, since the order of keys is part of what the sensor
// writes and of the files the tool saves.

#include <nlohmann/json.hpp>

namespace brivane_firmware_api {

using Json = nlohmann::ordered_json;

}  // namespace brivane_firmware_api
