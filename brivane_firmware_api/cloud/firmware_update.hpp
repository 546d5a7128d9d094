#pragma once
// Firmware update of one sensor over its REST link: describe the sensor from "/fw", get the image
// built for it from the device management server, upload it in chunks and tell the sensor to
// flash it.
//
//   FirmwareUpdate update(client, &dms);
//   bool uploaded = update.check_update_firmware("stable");   // false: up to date
//
// The upload refuses anything doubtful before the sensor is erased (an empty image, an image larger
// than the sensor's staging flash, a size that does not match the bytes, a chunk size the sensor
// cannot mean), keeps up to 16 chunk writes in
// flight, widens the framing's transmit window to what the sensor can absorb for the duration of
// the chunk writes, and always puts the window back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>

#include "brivane_firmware_api/cloud/dms.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/json.hpp"

namespace brivane_firmware_api {

class RestClient;

// A sensor or an image that cannot be updated this way; raised before anything is changed.
class FirmwareUpdateError : public virtual InvalidValue {
 public:
  explicit FirmwareUpdateError(const std::string& message) : InvalidValue(message) {}
};

// −1 when the erase starts, then the fraction 0..1 of the image committed so far.
using ProgressFn = std::function<void(double)>;

struct FirmwareUploadOptions {
  // How the erase poll waits (0.1 s) and where the 2-second progress marks come from; tests
  // replace both.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};

class FirmwareUpload {
 public:
  static constexpr int _FRAME_BYTES = 236;  // one full frame: 230 bytes of payload and 6 of framing
  static constexpr int _MAX_FRAMES = 8;
  static constexpr int MAX_IN_FLIGHT = 16;
  // Below this, a "max_chunk_size" cannot be meant: the upload would take hundreds of thousands
  // of requests for an ordinary image.
  static constexpr int MIN_CHUNK_SIZE = 16;
  // The largest image a sensor can stage: its staging flash holds 256 KiB, and the bootloader's
  // resources do not tell the size. A larger image would be refused part-way through the chunk
  // writes, with the sensor already erased, so it is refused before the erase (and a server image
  // is not even downloaded past this size).
  static constexpr std::int64_t MAX_IMAGE_BYTES = 256 * 1024;

  // `image` must be seekable; `image_size` −1 when not given.
  FirmwareUpload(std::shared_ptr<std::istream> image, std::int64_t image_size, ProgressFn progress,
                 std::string base_uri = "/fw", FirmwareUploadOptions options = {});

  // Uploads over a started client and commands the flash. Throws FirmwareUpdateError for what is
  // refused before the erase, and the REST error of a failed command or chunk write. After a
  // failure, calling run() again resumes from the committed position without erasing.
  void run(RestClient& client);

  std::int64_t committed_position() const { return _position; }
  const std::string& chunk_uri_pattern() const { return _chunk_uri; }
  const std::string& control_uri() const { return _control_uri; }

  // Resizes the transmit window to the sensor's "rx_window" and returns what undoes it (an empty
  // function when nothing was changed).
  static std::function<void()> _widen_transport_window(RestClient& client);
  // The largest chunk whose write still fits one frame of `max_payload` bytes, for chunk URIs up
  // to `image_size`.
  static int frame_chunk_limit(const std::string& base_uri, std::int64_t image_size, int max_payload);

 private:
  void _report(double fraction) const;
  int _read_chunk_size(RestClient& client, std::int64_t length) const;

  std::shared_ptr<std::istream> _image;
  std::int64_t _image_size;
  ProgressFn _progress;
  std::string _base_uri;
  std::string _chunk_uri;
  std::string _control_uri;
  FirmwareUploadOptions _options;
  std::int64_t _position = 0;
};

class FirmwareUpdate {
 public:
  // `dms` may be null for uploads of local images.
  FirmwareUpdate(RestClient& client, DeviceManagementServerApi* dms, std::string base_uri = "/fw",
                 FirmwareUploadOptions upload_options = {});

  RestClient& client() { return _client; }
  const std::string& control_uri() const { return _control_uri; }

  // The sensor's description for the server, keys as the server's request names them:
  // "model", "delivery_method", "device_id", "current_channel", "current_firmware_hash",
  // "current_firmware_version", "procedure_parameters".
  Json query_device_info();
  // The same as a query for download_update_firmware_image.
  static FirmwareImageQuery query_from_device_info(const Json& info);

  FirmwareUpload create_firmware_upload(std::shared_ptr<std::istream> image, std::int64_t image_size,
                                        ProgressFn progress_fn = {});
  // Updates to the newest firmware of the channel (or to `target_version`); false when the sensor
  // is up to date.
  bool check_update_firmware(const std::string& target_firmware_channel, std::optional<bool> allow_draft_firmware = {},
                             std::function<void(const Json&)> new_firmware_info_cb = {}, ProgressFn progress_fn = {},
                             const std::string& target_version = {});
  void upload_firmware_image(std::shared_ptr<std::istream> file, std::int64_t file_size = -1,
                             ProgressFn progress_fn = {});

 private:
  RestClient& _client;
  DeviceManagementServerApi* _dms;
  std::string _base_uri;
  std::string _control_uri;
  FirmwareUploadOptions _upload_options;
};

}  // namespace brivane_firmware_api
