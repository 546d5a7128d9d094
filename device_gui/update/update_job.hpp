#pragma once
// The firmware update of one sensor as the Update tab and `tavo-cli update` do it, without
// widgets: the sensor must hold no recorded data and have enough battery (or the user says go on),
// its target channel is worked out (its own channel, looked up by the server's channel id, or the
// one typed), and the image the server builds for it is uploaded.
//
//   UpdateTarget target = update_target("current", " latest ");     // own channel, newest
//   DeviceUpdateContext context{.channels = ..., .make_dms = ..., .ask = ..., .note = ...};
//   DeviceUpdateResult result = update_device(client, target, context);

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "brivane_firmware_api/cloud/dms.hpp"
#include "brivane_firmware_api/cloud/firmware_update.hpp"
#include "brivane_firmware_api/core/json.hpp"

namespace brivane_firmware_api {
class RestClient;
}

namespace device_gui {

// Below this battery fraction the user must confirm the update.
inline constexpr double BATTERY_PERCENT_THRESHOLD = 0.3;

// The server's channel id -> the channel's name.
using ChannelMap = std::map<std::string, std::string>;

// What a sensor cannot be updated for, found before anything is changed ("Debug device - please
// update manually.", "Could not lookup current FW channel").
class UpdateRefused : public std::exception {
 public:
  explicit UpdateRefused(std::string message) : _message(std::move(message)) {}
  const char* what() const noexcept override { return _message.c_str(); }

 private:
  std::string _message;
};

struct UpdateTarget {
  std::string channel;  // as typed; empty or "current": the sensor's own
  std::string version;  // empty: the newest
  // The command line may allow drafts for the newest firmware too.
  bool drafts_without_version = false;
  // Draft firmware may be chosen: exactly when a version was given (or drafts were asked for).
  bool allow_draft() const { return !version.empty() || drafts_without_version; }
};
// The channel as typed; the version with surrounding blanks removed, empty when it reads "latest".
UpdateTarget update_target(const std::string& channel_text, const std::string& version_text);

// "yes" or "no" to a question (title, message, preselected answer).
using AskYesNo = std::function<std::string(const std::string& title, const std::string& message,
                                           const std::string& default_answer)>;

// The channel to update on: the typed one unchanged, or for an empty or "current" one the
// sensor's own channel (its "/fw" "channel", the server's channel id) looked up in `channels`
// (UpdateRefused "Could not lookup current FW channel" when it is not there). The old "tavo"
// channel asks whether to switch to "sorvik".
std::string target_channel(const std::string& typed, const brivane_firmware_api::Json& sensor_channel,
                           const std::function<ChannelMap()>& channels, const AskYesNo& ask);

// The battery fraction from "/battery": "p" / 100, or from the voltage when "p" is missing or 0.
double battery_fraction(const brivane_firmware_api::Json& battery);

// Asks the server for an image built for the sensor and uploads it; false when up to date.
bool _update_to_target_version(brivane_firmware_api::FirmwareUpdate& fw_client, const std::string& target_fw_channel,
                               const std::string& target_fw_version = {}, bool allow_draft_fw = false,
                               std::function<void(const brivane_firmware_api::Json&)> new_fw_info_cb = {},
                               brivane_firmware_api::ProgressFn progress_fn = {});

struct DeviceUpdateContext {
  std::function<ChannelMap()> channels;
  // Each job builds its own server client.
  std::function<std::unique_ptr<brivane_firmware_api::DeviceManagementServerApi>()> make_dms;
  AskYesNo ask;
  // The notes of this sensor, in order.
  std::function<void(const std::string& text)> note;
  // The upload's progress: −1 when the erase starts, then 0..1.
  brivane_firmware_api::ProgressFn progress;
  brivane_firmware_api::FirmwareUploadOptions upload_options;
};

enum class DeviceUpdateOutcome { updated, up_to_date, skipped };

struct DeviceUpdateResult {
  DeviceUpdateOutcome outcome = DeviceUpdateOutcome::skipped;
  std::string old_version;  // "/fw" "version"
  std::string new_version;  // of the firmware uploaded, or "/version" when up to date
  std::string reason;       // why it was skipped: the note that said so
};

// Steps after the connect, on a started client. Throws UpdateRefused, the server's and the
// link's errors; a sensor with recorded data or a battery the user did not confirm is skipped.
DeviceUpdateResult update_device(brivane_firmware_api::RestClient& client, const UpdateTarget& target,
                                 const DeviceUpdateContext& context);

// A failure of one sensor's update as its note: the server's polling failing asks for a restart,
// anything else is "Error: " and the failure.
std::string update_failure_note(const std::exception& error);

}  // namespace device_gui
