#pragma once
// The device settings (standby, algorithm mode, Moxy profile) and the subject information, without
// widgets: the checks of what the dialogs and `tavo-cli` take, and the writes to every selected
// sensor with what each sensor holds afterwards.
//
//   auto read = read_user_settings({.id = "S1", .age = "30", ...});   // the dialog's texts
//   if (!read.settings) show(read.error);                              // "Some entries are invalid."
//   run_user_settings(read.settings, devices, notes, runner);          // "User settings finished"
//
// A value counts as written only when the sensor reads it back the same; anything else is that
// sensor's error, never a success.

#include <optional>
#include <string>
#include <vector>

#include "device_gui/utilities/settings_enums.hpp"
#include "device_gui/utilities/utilities.hpp"

namespace device_gui {

inline constexpr const char* CANCELLED_BY_USER = "Cancelled by user";
inline constexpr const char* DEVICE_SETTINGS_FINISHED = "Device settings finished";
inline constexpr const char* USER_SETTINGS_FINISHED = "User settings finished";
inline constexpr const char* ENTRIES_INVALID = "Some entries are invalid.";

// The subject identifier the sensor can store: printable ASCII, at most this long.
inline constexpr std::size_t SUBJECT_ID_MAX = 32;
// The numbers travel to a 16-bit field of the sensor.
inline constexpr long SUBJECT_NUMBER_MIN = -32768;
inline constexpr long SUBJECT_NUMBER_MAX = 32767;

// The result of the device settings dialog; a key is present only when the user chose a value.
struct DeviceSettingsMap {
  std::optional<bool> standby;
  std::optional<AlgoMode> hrmode;
  std::optional<MoxyMode> antmox;
  bool empty() const { return !standby && !hrmode && !antmox; }
  Json to_json() const;  // {"standby", "hrmode", "antmox"}, the chosen ones
};

// The device settings dialog's drop-downs as positions of their choices (absent: no choice).
struct DeviceSettingsChoices {
  std::optional<int> standby;  // 0 "allowed", 1 "disabled"
  std::optional<int> hrmode;   // position in ALGO_MODES
  std::optional<int> antmox;   // position in MOXYMODES_UI_ORDERED
};
// The texts of the drop-downs, in the order offered.
std::vector<std::string> standby_choices();
std::vector<std::string> algo_mode_choices();
std::vector<std::string> moxy_mode_choices();
// The map of the choices; positions outside the lists are no choice.
DeviceSettingsMap read_device_settings(const DeviceSettingsChoices& choices);

struct UserSettingsMap {
  std::string id;
  long age = 0, weight = 0, height = 0;
  Sex sex = Sex::male;
  Position pos = Position::chest;
  Json user_json() const;  // "/user/settings": id, age, weight, height, sex, in this order
  Json to_json() const;    // the whole map, "pos" last
};

// The user settings dialog's fields as typed, the drop-downs as positions.
struct UserSettingsTexts {
  std::string id, age, weight, height;
  int sex = 0;
  int pos = 2;
};
// DEFAULT_VALUES as the dialog's fields: an empty id, 0, 0, 0, male, chest.
UserSettingsTexts default_user_texts();

// One field the user has to change: its label and why.
struct FieldError {
  std::string field;    // "Id", "Age", ...
  std::string problem;  // "not a whole number: abc"
};
struct UserSettingsRead {
  std::optional<UserSettingsMap> settings;
  std::vector<FieldError> errors;  // empty when `settings` is set
};
// A whole decimal number with an optional sign and blanks around it; absent otherwise.
std::optional<long> read_whole_number(const std::string& text);
UserSettingsRead read_user_settings(const UserSettingsTexts& texts);
// "Age: not a whole number: abc" and so on, one a line.
std::string describe(const std::vector<FieldError>& errors);

// ---- the work on the sensors -------------------------------------------------------------------

// One sensor: "/device/settings" (older firmware: only "/standby/settings"), then read back.
void device_settings_device(brivane_firmware_api::RestClient& client, const UtilityDevice& device,
                            const DeviceSettingsMap& settings, UtilityNotes& notes);
// The "Advanced settings" / "Algorithm mode" operation; no map or an empty one: "Cancelled by user".
std::string run_device_settings(const std::optional<DeviceSettingsMap>& settings,
                                const std::vector<UtilityDevice>& devices, UtilityNotes& notes, UtilityRunner& runner);

// One sensor: "/user/settings", then "/cbta/settings" with the position, then read back.
void user_settings_device(brivane_firmware_api::RestClient& client, const UtilityDevice& device,
                          const UserSettingsMap& settings, UtilityNotes& notes);
std::string run_user_settings(const std::optional<UserSettingsMap>& settings, const std::vector<UtilityDevice>& devices,
                              UtilityNotes& notes, UtilityRunner& runner);

}  // namespace device_gui
