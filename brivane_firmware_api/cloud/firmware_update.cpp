#include "brivane_firmware_api/cloud/firmware_update.hpp"

#include <algorithm>
#include <deque>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/link/transmission.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"
#include "brivane_firmware_api/core/bytes.hpp"

namespace brivane_firmware_api {

namespace {

Logger& log() { return get_logger("brivane.device.firmware_update"); }

constexpr std::chrono::milliseconds ERASE_POLL{100};
constexpr std::chrono::seconds PROGRESS_EVERY{2};
// A sensor that says "erasing" for longer than this has stopped erasing.
constexpr std::chrono::minutes ERASE_LIMIT{5};

// Puts the transmit window back however the chunk writes end.
class RestoreWindow {
 public:
  // An empty function is allowed and means there is nothing to put back, which is what
  // _widen_transport_window() returns when it changed nothing.
  explicit RestoreWindow(std::function<void()> restore) : _restore(std::move(restore)) {}
  ~RestoreWindow() {
    if (_restore) _restore();
  }
  // A copy would run the restore a second time, perhaps after someone else has set a new window.
  RestoreWindow(const RestoreWindow&) = delete;
  RestoreWindow& operator=(const RestoreWindow&) = delete;

 private:
  std::function<void()> _restore;
};

}  // namespace

// ---- FirmwareUpload ----------------------------------------------------------------------------

FirmwareUpload::FirmwareUpload(std::shared_ptr<std::istream> image, std::int64_t image_size, ProgressFn progress,
                               std::string base_uri, FirmwareUploadOptions options)
    : _image(std::move(image)),
      _image_size(image_size),
      _progress(std::move(progress)),
      _base_uri(std::move(base_uri)),
      _chunk_uri(_base_uri + "/%d/%d"),
      _control_uri(_base_uri + "/control"),
      _options(std::move(options)) {
  // Both hooks are filled in here so that run() can call them without checking for an empty
  // function.
  if (!_options.sleep) _options.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!_options.now) _options.now = [] { return std::chrono::steady_clock::now(); };
}

// Without a positive announced size there is no progress at all, not even the -1 and 1.0 marks.
// This also drops the meaningless fraction that callers compute when the size is negative, meaning
// unknown.
void FirmwareUpload::_report(double fraction) const {
  if (_progress && _image_size > 0) _progress(fraction);
}

// Finds by binary search the largest chunk whose complete PUT packet still fits in max_payload. It
// builds real packets instead of estimating, because the URI, the JSON and the base64 text (4
// characters for every 3 bytes) all take room. Returns 0 when not even one byte fits.
int FirmwareUpload::frame_chunk_limit(const std::string& base_uri, std::int64_t image_size, int max_payload) {
  // The longest chunk URI has the largest offset; the chunk length has at most as many digits.
  auto fits = [&](int n) {
    std::string uri = fmt::format("{}/{}/{}", base_uri, std::max<std::int64_t>(image_size, 0), n);
    Bytes zeros(static_cast<std::size_t>(n), 0);
    auto packet = PacketJsonTransfer::put(uri, Json{{"d", base64_encode(zeros)}});
    return packet.buffer.size() <= static_cast<std::size_t>(max_payload);
  };
  int lo = 0;
  // With a negative max_payload the loop never runs, so fits() never casts a negative number to a
  // huge unsigned limit.
  int hi = std::max(max_payload, 0);
  while (lo < hi) {  // the largest n that fits
    // Rounding up is what ends the loop: with lo = 4 and hi = 5, mid is 5 and either branch closes
    // the gap, while rounding down would give 4 and set lo to 4 forever.
    int mid = (lo + hi + 1) / 2;
    if (fits(mid)) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// The chunk size is the smaller of what the sensor accepts and what one link frame carries: a
// reported 4096 with a fit of 700 gives 700. Either value below MIN_CHUNK_SIZE is an error.
int FirmwareUpload::_read_chunk_size(RestClient& client, std::int64_t length) const {
  Json control = client.read(_control_uri)->response();
  if (!control.is_object() || !control.contains("max_chunk_size") || !control["max_chunk_size"].is_number_integer()) {
    throw FirmwareUpdateError(fmt::format("The sensor's \"{}\" has no whole-number \"max_chunk_size\"", _control_uri));
  }
  std::int64_t reported = control["max_chunk_size"].get<std::int64_t>();
  if (reported < MIN_CHUNK_SIZE) {
    throw FirmwareUpdateError(fmt::format(
        "The sensor reports a \"max_chunk_size\" of {}; at least {} bytes are needed", reported, MIN_CHUNK_SIZE));
  }
  TransmissionSettings* settings = client.settings();
  // A client without transmission settings is measured against the default ones.
  int max_payload = settings != nullptr ? settings->max_payload : TransmissionSettings().max_payload;
  int fit = frame_chunk_limit(_base_uri, length, max_payload);
  if (fit < MIN_CHUNK_SIZE) {
    throw FirmwareUpdateError(fmt::format("A link frame of {} bytes cannot carry a useful firmware chunk", max_payload));
  }
  return static_cast<int>(std::min<std::int64_t>(reported, fit));
}

// Sets the limit on unacknowledged bytes to suit the sensor's receive window and returns the
// function that undoes it. This is only tuning: a failed read or an unusable "rx_window" leaves
// the setting alone and the upload goes on.
std::function<void()> FirmwareUpload::_widen_transport_window(RestClient& client) {
  Json version;
  TransmissionSettings* settings = nullptr;
  try {
    version = client.read("/version")->response();
    settings = client.settings();
  } catch (const std::exception& e) {
    log().debug("transport window unchanged: {}", e.what());
    return {};
  }
  if (settings == nullptr || !version.is_object() || !version.contains("rx_window") ||
      !version["rx_window"].is_number_integer()) {
    return {};
  }
  std::int64_t rx_window = version["rx_window"].get<std::int64_t>();
  if (rx_window <= 0) return {};
  // The tightest of three limits counts, in whole frames: an rx_window worth 8.5 frames with 6
  // pending buffers gives 6 frames, provided _MAX_FRAMES is not lower.
  std::int64_t frames = std::min<std::int64_t>(
      {_MAX_FRAMES, rx_window / _FRAME_BYTES, static_cast<std::int64_t>(settings->max_pending_buffers.load())});
  if (frames < 1) return {};
  int limit = static_cast<int>(frames * _FRAME_BYTES + 1);
  int old = settings->max_pending_bytes.load();
  if (limit == old) return {};
  log().info("sizing the transport window to {} frames ({} bytes) for the upload, device rx_window={}", frames, limit,
             rx_window);
  settings->max_pending_bytes.store(limit);
  // The function holds a bare pointer to the client's settings, so it must be called while the
  // client still exists.
  return [settings, old] { settings->max_pending_bytes.store(old); };
}

void FirmwareUpload::run(RestClient& client) {
  // Everything that can be judged without the sensor is judged before it is erased.
  if (!_image) throw FirmwareUpdateError("No firmware image");
  _image->clear();
  _image->seekg(0, std::ios::end);
  std::streamoff end = _image->tellg();
  if (!*_image || end < 0) throw FirmwareUpdateError("The firmware image cannot be read");
  const std::int64_t length = end;
  if (length == 0) throw FirmwareUpdateError("The firmware image is empty");
  if (length > MAX_IMAGE_BYTES) {
    throw FirmwareUpdateError(fmt::format("The firmware image has {} bytes; the sensor holds at most {} bytes", length,
                                          MAX_IMAGE_BYTES));
  }
  if (_image_size >= 0 && _image_size != length) {
    throw FirmwareUpdateError(
        fmt::format("The firmware image has {} bytes, not the {} bytes announced", length, _image_size));
  }
  if (_position > length) throw FirmwareUpdateError("The committed position lies beyond the firmware image");

  int chunk = _read_chunk_size(client, length);
  if (_position == 0) {
    _report(-1);
    client.update(_control_uri, Json{{"state", "erasing"}})->wait();
    const auto erase_start = _options.now();
    while (true) {
      Json control = client.read(_control_uri)->response();
      if (!(control.is_object() && control.contains("state") && control["state"] == "erasing")) break;
      if (_options.now() - erase_start > ERASE_LIMIT) {
        throw FirmwareUpdateError("The sensor did not finish erasing within 5 minutes");
      }
      _options.sleep(ERASE_POLL);
    }
    chunk = _read_chunk_size(client, length);
    _report(0.0);
  } else {
    _report(static_cast<double>(_position) / static_cast<double>(_image_size));
  }

  _image->clear();
  _image->seekg(_position);
  if (!*_image) throw FirmwareUpdateError("The firmware image cannot be read");
  std::int64_t read_position = _position;

  {
    RestoreWindow restore(_widen_transport_window(client));
    std::deque<std::pair<std::shared_ptr<Request>, std::int64_t>> in_flight;
    bool all_sent = false;
    auto mark = _options.now();
    Bytes buffer(static_cast<std::size_t>(chunk));
    try {
      while (true) {
        if (_options.now() - mark > PROGRESS_EVERY) {
          _report(static_cast<double>(_position) / static_cast<double>(_image_size));
          mark += PROGRESS_EVERY;
        }
        if (!in_flight.empty() && (in_flight.size() >= MAX_IN_FLIGHT || all_sent)) {
          auto [request, offset] = in_flight.front();
          in_flight.pop_front();
          request->wait();
          _position = offset;
        }
        if (!all_sent) {
          auto want = static_cast<std::streamsize>(std::min<std::int64_t>(chunk, length - read_position));
          std::streamsize got = 0;
          if (want > 0) {
            _image->read(reinterpret_cast<char*>(buffer.data()), want);
            got = _image->gcount();
          }
          if (got > 0) {
            std::string uri = fmt::format("{}/{}/{}", _base_uri, read_position, got);
            auto request = client.update(
                uri, Json{{"d", base64_encode(ByteView(buffer.data(), static_cast<std::size_t>(got)))}});
            in_flight.emplace_back(std::move(request), read_position);
            read_position += got;
          } else {
            if (read_position != length) {
              throw FirmwareUpdateError(fmt::format("The firmware image ended after {} of {} bytes", read_position, length));
            }
            all_sent = true;
          }
        }
        if (all_sent && in_flight.empty()) break;
      }
    } catch (...) {
      // No write is left pending on the link when the failure is passed on.
      for (auto& entry : in_flight) {
        try {
          entry.first->wait(false);
        } catch (const std::exception&) {
        }
      }
      throw;
    }
  }
  _report(1.0);
  client.update(_control_uri, Json{{"state", "flash"}})->wait();
  log().info("Firmware image of {} bytes uploaded, flash command sent", length);
}

// ---- FirmwareUpdate ----------------------------------------------------------------------------

FirmwareUpdate::FirmwareUpdate(RestClient& client, DeviceManagementServerApi* dms, std::string base_uri,
                               FirmwareUploadOptions upload_options)
    : _client(client),
      _dms(dms),
      _base_uri(std::move(base_uri)),
      _control_uri(_base_uri + "/control"),
      _upload_options(std::move(upload_options)) {}

// Turns the sensor's firmware record into the keys that query_from_device_info() reads. Throws
// when the sensor cannot be updated this way or lacks a required value.
Json FirmwareUpdate::query_device_info() {
  Json fw = _client.read(_base_uri)->response();
  if (!fw.is_object()) throw FirmwareUpdateError(fmt::format("The sensor's \"{}\" is not a map", _base_uri));
  if (fw.contains("info") && fw["info"] == false) {
    log().error("Bootloader not installed on device!");
    throw FirmwareUpdateError("The device firmware needs to be updated manually.");
  }
  if (fw.contains("factory") && fw["factory"] == true) {
    log().error("Cannot upgrade factory programmed firmware!");
    throw FirmwareUpdateError("This function cannot upgrade factory programmed firmware.");
  }
  for (const char* key : {"bl", "devid", "hash", "version"}) {
    if (!fw.contains(key) || fw[key].is_null()) {
      throw FirmwareUpdateError(fmt::format("The sensor's \"{}\" has no \"{}\"", _base_uri, key));
    }
  }
  // A missing "model", "channel" or "key" becomes null instead of an error.
  auto value = [&](const char* key) { return fw.contains(key) ? fw[key] : Json(); };
  Json info = Json::object();
  info["model"] = value("model");
  info["delivery_method"] = value("bl");
  info["device_id"] = value("devid");
  info["current_channel"] = value("channel");
  info["current_firmware_hash"] = value("hash");
  info["current_firmware_version"] = value("version");
  info["procedure_parameters"] = Json{{"key_id", value("key")}, {"device_id", value("devid")}};
  return info;
}

// Keys absent from the map become null, and fields not set here, such as delivery_procedure_tid,
// keep their defaults.
FirmwareImageQuery FirmwareUpdate::query_from_device_info(const Json& info) {
  FirmwareImageQuery q;
  q.model = info.value("model", Json());
  q.delivery_method = info.value("delivery_method", Json());
  q.device_id = info.value("device_id", Json());
  q.current_channel = info.value("current_channel", Json());
  q.current_firmware_hash = info.value("current_firmware_hash", Json());
  q.current_firmware_version = info.value("current_firmware_version", Json());
  q.procedure_parameters = info.value("procedure_parameters", Json());
  return q;
}

FirmwareUpload FirmwareUpdate::create_firmware_upload(std::shared_ptr<std::istream> image, std::int64_t image_size,
                                                      ProgressFn progress_fn) {
  return FirmwareUpload(std::move(image), image_size, std::move(progress_fn), _base_uri, _upload_options);
}

bool FirmwareUpdate::check_update_firmware(const std::string& target_firmware_channel,
                                           std::optional<bool> allow_draft_firmware,
                                           std::function<void(const Json&)> new_firmware_info_cb,
                                           ProgressFn progress_fn, const std::string& target_version) {
  if (_dms == nullptr) throw FirmwareUpdateError("No device management server to ask for an image");
  FirmwareImageQuery query = query_from_device_info(query_device_info());
  query.target_channel_tid = target_firmware_channel;
  query.target_version = target_version;
  query.allow_draft_firmware = allow_draft_firmware;
  query.new_firmware_info_cb = std::move(new_firmware_info_cb);
  query.max_image_bytes = static_cast<std::size_t>(FirmwareUpload::MAX_IMAGE_BYTES);
  std::optional<Bytes> image = _dms->download_update_firmware_image(query);
  if (!image) return false;
  auto size = static_cast<std::int64_t>(image->size());
  auto stream = std::make_shared<std::istringstream>(std::string(image->begin(), image->end()));
  create_firmware_upload(stream, size, std::move(progress_fn)).run(_client);
  return true;
}

// Works without a management server. The stream must be seekable, because run() measures it by
// seeking to its end.
void FirmwareUpdate::upload_firmware_image(std::shared_ptr<std::istream> file, std::int64_t file_size,
                                           ProgressFn progress_fn) {
  create_firmware_upload(std::move(file), file_size, std::move(progress_fn)).run(_client);
}

}  // namespace brivane_firmware_api
