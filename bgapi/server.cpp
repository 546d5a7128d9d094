/*
 * Builds beacon advertising data and works the dongle's own attribute database through BGAPI
 * commands. The beacon builders only compose bytes; the setup methods send them, and switching
 * advertising on is a separate call. Attribute reads and writes share one path: start a procedure,
 * send the command, wait, and let the response handler complete the procedure. Read handlers store
 * what arrived before they complete it, so the waiting method takes its result from the cache.
 * Both cache maps are guarded by _state_mutex.
 */
#include "bgapi/server.hpp"

#include <array>

namespace bgapi {

namespace {

// Puts the single byte `code` in place of each `from`. The search resumes behind the inserted
// byte, and `replaced` is set but never cleared, so one flag gathers the outcome of many calls.
// Code 0 is kept as a real character, since std::string may hold zeros.
void replace_all(std::string& text, const std::string& from, char code, bool& replaced) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), 1, code);
    replaced = true;
    pos += 1;
  }
}

}  // namespace

// Shuts down here because the cache maps and this class's overrides still exist; once the base
// destructor runs, both are gone.
BlueGigaServer::~BlueGigaServer() { shutdown(); }

void BlueGigaServer::start_advertisement(std::uint8_t adv_mode, std::uint8_t conn_mode, std::uint16_t interval_min,
                                         std::uint16_t interval_max, std::uint8_t channels) {
  // Parameters go first so that they are in place when the mode command switches advertising on.
  api().ble_cmd_gap_set_adv_parameters(interval_min, interval_max, channels);
  api().ble_cmd_gap_set_mode(adv_mode, conn_mode);
}

void BlueGigaServer::advertise_general(std::uint16_t interval_min, std::uint16_t interval_max, std::uint8_t channels) {
  start_advertisement(gap_general_discoverable, gap_undirected_connectable, interval_min, interval_max, channels);
}

void BlueGigaServer::stop_advertising() { api().ble_cmd_gap_set_mode(gap_non_discoverable, gap_undirected_connectable); }

Bytes BlueGigaServer::ibeacon_advertising(const std::string& uuid, std::uint16_t major, std::uint16_t minor) {
  Bytes uuid_bytes = unhexlify(uuid, "iBeacon UUID", "-");
  if (uuid_bytes.size() != 16) throw brivane_firmware_api::InvalidValue("iBeacon UUID must have 16 bytes: " + uuid);
  // The length 0x1A (26) counts 5 fixed bytes after it, 16 of UUID, 2 each of major and minor, and
  // the closing byte.
  Bytes data{0x02, 0x01, 0x06, 0x1A, 0xFF, 0x4C, 0x00, 0x02, 0x15};
  data.insert(data.end(), uuid_bytes.begin(), uuid_bytes.end());
  for (auto v : {major, minor}) {
    // High byte first: 0x1234 is sent as 12 34.
    data.push_back(static_cast<std::uint8_t>(v >> 8));
    data.push_back(static_cast<std::uint8_t>(v & 0xFF));
  }
  data.push_back(0xDC);
  return data;
}

void BlueGigaServer::setup_ibeacon(const std::string& uuid, std::uint16_t major, std::uint16_t minor) {
  api().ble_cmd_gap_set_adv_data(0, ibeacon_advertising(uuid, major, minor));
}

Bytes BlueGigaServer::physical_web_advertising(const std::string& uri) {
  static const std::array<std::string, 4> SCHEMES = {"http://www.", "https://www.", "http://", "https://"};
  static const std::array<std::string, 7> EXPANSIONS = {".com", ".org", ".edu", ".net", ".info", ".biz", ".gov"};
  std::string text = uri;
  bool replaced = false;
  for (std::size_t i = 0; i < SCHEMES.size(); ++i) replace_all(text, SCHEMES[i], static_cast<char>(i), replaced);
  for (std::size_t i = 0; i < EXPANSIONS.size(); ++i) replace_all(text, EXPANSIONS[i] + "/", static_cast<char>(i), replaced);
  for (std::size_t i = 0; i < EXPANSIONS.size(); ++i) replace_all(text, EXPANSIONS[i], static_cast<char>(7 + i), replaced);
  Bytes encoded;
  if (replaced) {
    encoded.assign(text.begin(), text.end());
  } else if (uri.rfind("urn-", 0) == 0) {
    try {
      encoded = unhexlify(std::string_view(uri).substr(4), "URN", "-");
    } catch (const brivane_firmware_api::InvalidValue&) {
      throw BlueGigaModuleException("Unable to encode URI:" + uri);
    }
    // 0x04 comes after the scheme codes 0 to 3 and marks the hexadecimal form.
    encoded.insert(encoded.begin(), 0x04);
  } else {
    throw BlueGigaModuleException("Unable to encode URI:" + uri);
  }
  Bytes data{0x03, 0x03, 0xD8, 0xFE, static_cast<std::uint8_t>(5 + encoded.size()), 0x16, 0xD8, 0xFE, 0x00, 0x08};
  data.insert(data.end(), encoded.begin(), encoded.end());
  return data;
}

void BlueGigaServer::setup_physical_web(const std::string& uri) { api().ble_cmd_gap_set_adv_data(0, physical_web_advertising(uri)); }

void BlueGigaServer::write_attribute(std::uint16_t handle, ByteView value, std::uint8_t offset, double timeout) {
  start_procedure(PROCEDURE);
  api().ble_cmd_attributes_write(handle, offset, value);
  wait_for_procedure(timeout);
}

std::optional<Bytes> BlueGigaServer::read_by_handle(std::uint16_t handle, std::uint16_t offset, double timeout) {
  start_procedure(PROCEDURE);
  api().ble_cmd_attributes_read(handle, offset);
  if (!wait_for_procedure(timeout)) return std::nullopt;
  // Gives the whole cached value, not just the part read: after a read at offset 20 the result
  // still begins with the 20 bytes before it.
  return cached_value(handle);
}

std::optional<Bytes> BlueGigaServer::read_type(std::uint16_t handle, double timeout) {
  start_procedure(PROCEDURE);
  api().ble_cmd_attributes_read_type(handle);
  if (!wait_for_procedure(timeout)) return std::nullopt;
  return cached_type(handle);
}

std::optional<Bytes> BlueGigaServer::cached_value(std::uint16_t handle) const {
  std::lock_guard lock(_state_mutex);
  auto it = _handle_values.find(handle);
  if (it == _handle_values.end()) return std::nullopt;
  // The copy is made under the lock, so the caller can use it while handlers change the map.
  return it->second;
}

std::optional<Bytes> BlueGigaServer::cached_type(std::uint16_t handle) const {
  std::lock_guard lock(_state_mutex);
  auto it = _handle_types.find(handle);
  if (it == _handle_types.end()) return std::nullopt;
  return it->second;
}

void BlueGigaServer::update_attribute_cache(Bytes& cached, bool has_cached, std::uint16_t offset, const Bytes& value) {
  if (offset == 0 || !has_cached) {
    cached.assign(offset, 0);
  } else {
    // Cuts the old tail, then fills any gap. With 01 02 03 04 cached, AA at offset 2 gives 01 02
    // AA; with only 01 cached, AA at offset 3 gives 01 00 00 AA.
    cached.resize(std::min<std::size_t>(cached.size(), offset));
    cached.resize(offset, 0);
  }
  cached.insert(cached.end(), value.begin(), value.end());
}

void BlueGigaServer::_cache(std::uint16_t handle, std::uint16_t offset, const Bytes& value) {
  std::lock_guard lock(_state_mutex);
  auto it = _handle_values.find(handle);
  // Must be settled before operator[] below, which creates a missing entry.
  bool has = it != _handle_values.end();
  Bytes& cached = _handle_values[handle];
  update_attribute_cache(cached, has, offset, value);
}

void BlueGigaServer::ble_rsp_attributes_write(const ble_rsp_attributes_write_t& m) {
  BlueGigaCallbacks::ble_rsp_attributes_write(m);
  procedure_complete(PROCEDURE, m.result);
}

void BlueGigaServer::ble_rsp_attributes_read(const ble_rsp_attributes_read_t& m) {
  BlueGigaCallbacks::ble_rsp_attributes_read(m);
  // Stored before the procedure completes, because read_by_handle looks in the cache as soon as
  // its wait ends. A failed read leaves the earlier value alone.
  if (m.result == RESULT_OK) _cache(m.handle, m.offset, m.value);
  procedure_complete(PROCEDURE, m.result);
}

void BlueGigaServer::ble_rsp_attributes_read_type(const ble_rsp_attributes_read_type_t& m) {
  BlueGigaCallbacks::ble_rsp_attributes_read_type(m);
  {
    // The inner block frees the mutex before completion, so a woken read_type can lock it at once.
    std::lock_guard lock(_state_mutex);
    _handle_types[m.handle] = m.value;
  }
  procedure_complete(PROCEDURE, m.result);
}

void BlueGigaServer::ble_evt_attributes_value(const ble_evt_attributes_value_t& m) {
  BlueGigaCallbacks::ble_evt_attributes_value(m);
  _cache(m.handle, m.offset, m.value);
}

void BlueGigaServer::ble_evt_attributes_status(const ble_evt_attributes_status_t& m) {
  BlueGigaCallbacks::ble_evt_attributes_status(m);
}

}  // namespace bgapi
