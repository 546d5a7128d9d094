/*
 * Takes one sensor through a firmware update. update_device passes a row of gates in order (stored
 * recordings, battery, release firmware, channel) and only then creates the server connection and
 * lets FirmwareUpdate compare and upload. A gate ends the run either with a skipped result and its
 * reason or by throwing UpdateRefused; errors of the requests pass through to the caller too, and
 * update_failure_note words such an exception for the user. Questions go through the context's
 * `ask`, and where none is set the cautious answer holds.
 */
#include "device_gui/update/update_job.hpp"

#include <cmath>

#include <fmt/format.h>

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"
#include "device_gui/app/helpers.hpp"
#include "device_gui/model/device.hpp"

namespace device_gui {

using namespace brivane_firmware_api;

namespace {

Logger& update_log() { return get_logger("brivane.research_tool.update"); }

// Gives a string without the quotes dump() would add, null as "", and anything else as its JSON
// text, so a channel id matches whether it comes as 2 or "2".
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Takes a fraction, not a percentage: 0.42 gives "42%".
std::string percent(double fraction) { return fmt::format("{:.0f}%", fraction * 100); }

const char* TAVO_QUESTION =
    "You are on the channel 'tavo' which is not recommended for research use. The algorithms and features have been "
    "integrated into the new 'sorvik' channel.\n"
    "\n"
    "Do you want to switch the device to the 'sorvik' channel now?\n"
    "Selecting 'No' will leave the device on 'tavo' channel.";

}  // namespace

// An empty version means the newest one, so "latest", blanks and an empty field all end as "". The
// channel text is taken as typed, without trimming.
UpdateTarget update_target(const std::string& channel_text, const std::string& version_text) {
  UpdateTarget target;
  target.channel = channel_text;
  std::size_t first = version_text.find_first_not_of(" \t\r\n");
  std::size_t last = version_text.find_last_not_of(" \t\r\n");
  target.version = first == std::string::npos ? "" : version_text.substr(first, last - first + 1);
  if (target.version == "latest") target.version.clear();
  return target;
}

std::string target_channel(const std::string& typed, const Json& sensor_channel,
                           const std::function<ChannelMap()>& channels, const AskYesNo& ask) {
  // A typed channel wins without a lookup or a question, even when it is "tavo".
  if (!typed.empty() && typed != "current") return typed;
  // The sensor names its channel by the server's id (a number); the server's requests take its name.
  const std::string id = text_of(sensor_channel);
  // Fetched only when the sensor's own channel is needed. With the map 1 = stable, 2 = beta, a
  // sensor that reports 2 gives "beta"; a missing id, an unknown one or an empty map is refused
  // below.
  const ChannelMap map = channels ? channels() : ChannelMap{};
  auto found = id.empty() ? map.end() : map.find(id);
  if (found == map.end()) throw UpdateRefused("Could not lookup current FW channel");
  std::string channel = found->second;
  // Only a clear "yes" switches the channel; without `ask` the sensor stays on "tavo".
  if (channel == "tavo" && ask && ask("Warning", TAVO_QUESTION, "no") == "yes") channel = "sorvik";
  return channel;
}

// Gives a fraction, so "p" of 55 becomes 0.55. Missing or non-numeric fields count as 0.
double battery_fraction(const Json& battery) {
  const double voltage = battery.is_object() && battery.contains("v") && battery["v"].is_number()
                             ? battery["v"].get<double>() / 1000
                             : 0.0;
  double fraction = battery.is_object() && battery.contains("p") && battery["p"].is_number()
                        ? battery["p"].get<double>() / 100
                        : 0.0;
  // A charge of 0 is taken as not reported, so the voltage decides instead: "v" of 3900 is passed
  // on as 3.9. The result is used as a fraction, like the one from "p".
  if (fraction == 0 || !std::isfinite(fraction)) fraction = battery_percent_from_volt(voltage);
  return fraction;
}

// Puts the arguments into the order check_update_firmware takes. The caller reads true as
// "uploaded" and false as "already up to date".
bool _update_to_target_version(FirmwareUpdate& fw_client, const std::string& target_fw_channel,
                               const std::string& target_fw_version, bool allow_draft_fw,
                               std::function<void(const Json&)> new_fw_info_cb, ProgressFn progress_fn) {
  return fw_client.check_update_firmware(target_fw_channel, allow_draft_fw, std::move(new_fw_info_cb),
                                         std::move(progress_fn), target_fw_version);
}

// Apart from `make_dms`, which is called unchecked, the context's functions used directly here may
// be left unset. Exceptions are not caught, so a result that comes back is skipped, updated or
// up_to_date.
DeviceUpdateResult update_device(RestClient& client, const UpdateTarget& target, const DeviceUpdateContext& context) {
  DeviceUpdateResult result;
  auto note = [&](const std::string& text) {
    if (context.note) context.note(text);
  };
  // The same text goes to the user as a note and to the caller as the reason.
  auto skip = [&](const std::string& text) {
    note(text);
    result.outcome = DeviceUpdateOutcome::skipped;
    result.reason = text;
    return result;
  };
  // A sensor that records or holds a recording would lose it with its old firmware.
  if (contains_logging_data(std::nullopt, &client)) return skip("Device is currently logging or contains saved data.");

  const double fraction = battery_fraction(client.read("/battery")->response());
  if (fraction < BATTERY_PERCENT_THRESHOLD) {
    const std::string message = fmt::format("Current battery level is at {}.\nWe recommend at least {} before upgrading.\nReally continue?",
                                            percent(fraction), percent(BATTERY_PERCENT_THRESHOLD));
    // Without `ask`, or with an answer other than "yes", a low battery ends the update before
    // anything is sent to the sensor.
    if (!context.ask || context.ask("Warning", message, "no") != "yes") {
      return skip(fmt::format("Device needs at least {} battery for firmware upgrade.", percent(BATTERY_PERCENT_THRESHOLD)));
    }
    note("Battery level check manually skipped.");
  }

  const Json fw = client.read("/fw")->response();
  // A missing "info" counts as a debug device too; only a JSON true lets the update go on.
  if (!fw.is_object() || !fw.contains("info") || fw["info"] != true) throw UpdateRefused("Debug device - please update manually.");
  // A missing "channel" is passed as null, which is refused unless the user typed a channel.
  const std::string channel =
      target_channel(target.channel, fw.contains("channel") ? fw["channel"] : Json(), context.channels, context.ask);
  result.old_version = text_of(fw.contains("version") ? fw["version"] : Json());
  note("Current firmware version: " + result.old_version);

  // Must be declared before `update`, which gets only the raw pointer: locals are destroyed in
  // reverse order, so the connection outlives its user.
  std::unique_ptr<DeviceManagementServerApi> dms = context.make_dms();
  FirmwareUpdate update(client, dms.get(), "/fw", context.upload_options);
  note(target.version.empty() ? std::string("Checking for firmware upgrade")
                              : fmt::format("Upgrading to {} {}", channel, target.version));
  update_log().info("update_module: target channel '{}' version '{}' (draft firmware {})", channel, target.version,
                    target.allow_draft() ? "allowed" : "not allowed");
  const bool uploaded = _update_to_target_version(
      update, channel, target.version, target.allow_draft(),
      [&](const Json& info) {
        // Keeps the version the update announces, which is what the result reports after an
        // upload.
        if (info.is_object() && info.contains("version")) result.new_version = text_of(info["version"]);
      },
      context.progress);
  if (uploaded) {
    note("Firmware uploaded");
    result.outcome = DeviceUpdateOutcome::updated;
    return result;
  }
  // Nothing was uploaded, so the sensor itself is asked, and its answer replaces a version
  // announced during the check.
  const Json version = client.read("/version")->response();
  result.new_version = text_of(version.is_object() && version.contains("version") ? version["version"] : Json());
  note("Firmware is up to date (" + result.new_version + ")");
  result.outcome = DeviceUpdateOutcome::up_to_date;
  return result;
}

// Server failures, including types derived from these two, get a fixed text in place of their own
// message. Other errors show their what(), so the reason in an UpdateRefused reaches the user.
std::string update_failure_note(const std::exception& error) {
  if (dynamic_cast<const DmsRequestError*>(&error) != nullptr || dynamic_cast<const DmsTimeoutError*>(&error) != nullptr) {
    return "Error: please restart tool and retry";
  }
  return std::string("Error: ") + error.what();
}

}  // namespace device_gui
