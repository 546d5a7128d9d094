#pragma once
// The peripheral role: advertising (including iBeacon and web-URI beacon layouts) and the
// dongle's own GATT database, with a cache of the values centrals write.

#include <map>
#include <optional>
#include <string>

#include "bgapi/module.hpp"

namespace bgapi {

class BlueGigaServer : public BlueGigaModule {
 public:
  using BlueGigaModule::BlueGigaModule;
  ~BlueGigaServer() override;

  void start_advertisement(std::uint8_t adv_mode, std::uint8_t conn_mode, std::uint16_t interval_min = 1000,
                           std::uint16_t interval_max = 1500, std::uint8_t channels = 7);
  void advertise_general(std::uint16_t interval_min = 500, std::uint16_t interval_max = 1000, std::uint8_t channels = 7);
  void stop_advertising();
  // Throws InvalidValue for a UUID text that is not 32 hexadecimal digits (dashes aside).
  void setup_ibeacon(const std::string& uuid, std::uint16_t major, std::uint16_t minor);
  // Throws BlueGigaModuleException "Unable to encode URI:%s" for a URI it cannot encode.
  void setup_physical_web(const std::string& uri);
  // The advertising data of a web-URI beacon for `uri` (what `setup_physical_web` sets).
  static Bytes physical_web_advertising(const std::string& uri);
  static Bytes ibeacon_advertising(const std::string& uuid, std::uint16_t major, std::uint16_t minor);

  void write_attribute(std::uint16_t handle, ByteView value, std::uint8_t offset = 0, double timeout = 1);
  std::optional<Bytes> read_by_handle(std::uint16_t handle, std::uint16_t offset = 0, double timeout = 1);
  std::optional<Bytes> read_type(std::uint16_t handle, double timeout = 1);

  std::optional<Bytes> cached_value(std::uint16_t handle) const;
  std::optional<Bytes> cached_type(std::uint16_t handle) const;
  // The cache rule: a value at offset 0 replaces; at a positive offset it replaces the bytes from
  // there on (zero bytes fill a gap).
  static void update_attribute_cache(Bytes& cached, bool has_cached, std::uint16_t offset, const Bytes& value);

  void ble_rsp_attributes_write(const ble_rsp_attributes_write_t& m) override;
  void ble_rsp_attributes_read(const ble_rsp_attributes_read_t& m) override;
  void ble_rsp_attributes_read_type(const ble_rsp_attributes_read_type_t& m) override;
  void ble_evt_attributes_value(const ble_evt_attributes_value_t& m) override;
  void ble_evt_attributes_status(const ble_evt_attributes_status_t& m) override;

 private:
  void _cache(std::uint16_t handle, std::uint16_t offset, const Bytes& value);
  std::map<std::uint16_t, Bytes> _handle_types;   // _state_mutex
  std::map<std::uint16_t, Bytes> _handle_values;  // _state_mutex
};

}  // namespace bgapi
