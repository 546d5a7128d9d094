/*
 * Reads single values from a sensor's REST resources and hides the differences between firmware
 * generations. The read functions fetch an answer with read, or with read_if_present where the
 * firmware may lack the resource, and then check the JSON type before using a value. Only a "not
 * found" answer leads to an older resource or a default; other REST errors reach the caller. A
 * separate table lists the expected keys and types per resource, and the read functions here do
 * not consult it.
 */
#include "device_gui/model/resources.hpp"

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/rest/rest.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"

namespace device_gui {

using brivane_firmware_api::InvalidValue;
using brivane_firmware_api::Json;
using brivane_firmware_api::NotFoundError;
using brivane_firmware_api::RestClient;

// Built on the first call and kept until the program ends, so callers may hold the reference. A
// third value of false marks a key that the sensor may leave out; without it the key is required.
// An empty list means that no keys are expected.
const std::vector<ReadResource>& READ_RESOURCES() {
  using enum KeyType;
  static const std::vector<ReadResource> resources = {
      {resource::VERSION, {{"version", text}, {"device_id", text}, {"rx_window", integer, false}}},
      {resource::FW,
       // The sensor names its channel by the server's channel id.
       {{"channel", integer, false}, {"model", text, false}, {"devid", text}, {"info", flag}, {"factory", flag},
        {"bl", text}, {"hash", text}, {"version", text}, {"key", text}}},
      {resource::BATTERY, {{"v", integer}, {"p", integer, false}}},
      {resource::PERM, {{"permission", text}}},
      {resource::INFO_SETTINGS, {{"s", integer}}},
      {resource::TIME, {{"t", integer}}},
      {resource::DEVICE_SETTINGS, {{"standby", flag, false}, {"hrmode", integer, false}, {"antmox", integer, false}}},
      {resource::STANDBY_SETTINGS, {{"allowed", flag}}},
      {resource::USER_SETTINGS, {{"id", text}, {"age", integer}, {"weight", integer}, {"height", integer}, {"sex", integer}}},
      {resource::CBTA_SETTINGS,
       {{"pos", integer}, {"S0", real}, {"S1", real}, {"T0off", real}, {"T1off", real}, {"T", real, false},
        {"dt", real, false}}},
      {resource::CBTAP0_SETTINGS, {}},
      {resource::CBTAP1_SETTINGS, {{"Tni_off", real, false}}},
      {resource::CBTA_DATA, {{"format", integer, false}}},
      {resource::CBTA_DATA_CURR, {{"skin", real}, {"cbt", real}, {"hf", real}, {"quality", integer}, {"bpm", integer}}},
      {resource::MEM, {{"bucket_usage", integer}, {"bucket_count", integer}}},
      {resource::HR_PAIR, {{"num", integer}}},
      {resource::HR_ANT_PAIR, {{"num", integer}}},
      {resource::HR_BLE_PAIR, {{"num", integer}}},
      {resource::HR_SCAN, {{"status", integer}, {"num", integer}}},
      {resource::HR_ANT_SCAN, {{"status", integer}, {"num", integer}}},
      {resource::HR_BLE_SCAN, {{"scanning", flag}, {"num", integer}}},
  };
  return resources;
}

namespace {

Json read(RestClient& client, const std::string& path) { return client.read(path)->response(); }

// The resource's answer, or absent when this firmware lacks it.
std::optional<Json> read_if_present(RestClient& client, const std::string& path) {
  // Catching more than NotFoundError would make a broken connection look like older firmware and
  // lead to a wrong default.
  try {
    return read(client, path);
  } catch (const NotFoundError&) {
    return std::nullopt;
  }
}

int integer_of(const Json& answer, const char* key, const std::string& path) {
  auto it = answer.find(key);
  // The test for end comes first, since an iterator at the end must not be dereferenced.
  if (it == answer.end() || !it->is_number_integer()) {
    throw InvalidValue("\"" + std::string(key) + "\" of " + path + " is no whole number");
  }
  return it->get<int>();
}

}  // namespace

brivane_firmware_api::DeviceStatus read_device_status(RestClient& client) {
  return brivane_firmware_api::device_status_from_int(
      integer_of(read(client, resource::INFO_SETTINGS), key::STATUS, resource::INFO_SETTINGS));
}

// The older resource is asked when the newer one is missing, lacks the key or holds something
// other than a flag there. A "standby" of false is a valid answer and is returned at once.
bool read_standby_allowed(RestClient& client) {
  if (auto settings = read_if_present(client, resource::DEVICE_SETTINGS)) {
    auto it = settings->find(key::STANDBY);
    if (it != settings->end() && it->is_boolean()) return it->get<bool>();
  }
  // Nothing is left to fall back on, so a "not found" here goes to the caller.
  Json older = read(client, resource::STANDBY_SETTINGS);
  auto it = older.find(key::STANDBY_ALLOWED);
  if (it == older.end() || !it->is_boolean()) {
    throw InvalidValue("\"allowed\" of " + std::string(resource::STANDBY_SETTINGS) + " is no flag");
  }
  return it->get<bool>();
}

int read_storage_format(RestClient& client) {
  auto data = read_if_present(client, resource::CBTA_DATA);
  // Only absence means 0; a "format" that is present but no whole number throws InvalidValue.
  if (!data || !data->contains(key::FORMAT)) return 0;
  return integer_of(*data, key::FORMAT, resource::CBTA_DATA);
}

HrPairCounts read_hr_pair_counts(RestClient& client) {
  HrPairCounts counts;
  // The ANT resource alone decides the generation. Once it answers, the BLE resource is expected
  // too, and its absence is an error, not a sign of older firmware.
  if (auto ant = read_if_present(client, resource::HR_ANT_PAIR)) {
    counts.ant = integer_of(*ant, key::NUM, resource::HR_ANT_PAIR);
    counts.ble = integer_of(read(client, resource::HR_BLE_PAIR), key::NUM, resource::HR_BLE_PAIR);
    return counts;
  }
  // ble stays unset here, which differs from a newer sensor with 0 BLE monitors paired.
  counts.newer = false;
  counts.ant = integer_of(read(client, resource::HR_PAIR), key::NUM, resource::HR_PAIR);
  return counts;
}

}  // namespace device_gui
