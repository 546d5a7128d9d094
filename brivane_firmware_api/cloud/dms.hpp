#pragma once
// Client of the device management server (DMS): firmware channels, the firmware image built for
// one sensor (request, start, poll, download link, clean-up), device lookup and device settings.
//
//   DeviceManagementServerApi dms(settings.dms_token, settings.dms_base_url());
//   std::optional<Bytes> image = dms.download_update_firmware_image(query);  // nullopt: up to date
//
// The token goes only to the server's own origin, and only over https (plain http only to a
// loopback address, for tests and the demo). Every answer is checked (status, content type, keys
// and their types) before it is used; a bad answer is an ApiResponseError naming what was wrong.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "brivane_firmware_api/cloud/http.hpp"
#include "brivane_firmware_api/core/bytes.hpp"
#include "brivane_firmware_api/core/json.hpp"

namespace brivane_firmware_api {

class RestClient;

// ---- errors ------------------------------------------------------------------------------------

// Root of the DMS error tree. Its text is the message, followed, when the server sent JSON
// details, by ": " and the details (a map or list as JSON with sorted keys and an indentation of 2,
// anything else as its text).
class DeviceManagementError : public virtual std::exception {
 public:
  DeviceManagementError(std::string message, std::string url = {}, std::optional<long> status_code = {},
                        std::string status_message = {}, std::optional<nlohmann::json> details = {});
  const char* what() const noexcept override { return _text->c_str(); }

  const std::string& message() const { return _message; }
  const std::string& url() const { return _url; }
  const std::optional<long>& status_code() const { return _status_code; }
  const std::string& status_message() const { return _status_message; }
  const std::optional<nlohmann::json>& details() const { return _details; }

 private:
  std::string _message;
  std::string _url;
  std::optional<long> _status_code;
  std::string _status_message;
  std::optional<nlohmann::json> _details;
  std::shared_ptr<const std::string> _text;
};

#define BRIVANE_DMS_ERROR_CLASS(Name)                        \
  class Name : public DeviceManagementError {                \
   public:                                                   \
    using DeviceManagementError::DeviceManagementError;      \
  };
BRIVANE_DMS_ERROR_CLASS(ApiConnectionError)   // no answer from the server (connection, TLS)
BRIVANE_DMS_ERROR_CLASS(ApiPermissionDenied)  // 403
BRIVANE_DMS_ERROR_CLASS(ApiNotFound)          // 404
BRIVANE_DMS_ERROR_CLASS(ApiResourceConflict)  // 409
BRIVANE_DMS_ERROR_CLASS(ApiValidationError)   // other 4xx
BRIVANE_DMS_ERROR_CLASS(ApiInternalError)     // 5xx
BRIVANE_DMS_ERROR_CLASS(ApiResponseError)     // an answer that is not what the API promises
#undef BRIVANE_DMS_ERROR_CLASS

// The generation of an image did not finish in time, or a poll got no answer in time.
class DmsTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A poll failed without an answer ("An error occurred during the get firmware update request");
// cause() says why (it is also logged).
class DmsRequestError : public std::runtime_error {
 public:
  DmsRequestError(const std::string& message, std::string cause)
      : std::runtime_error(message), _cause(std::move(cause)) {}
  const std::string& cause() const { return _cause; }

 private:
  std::string _cause;
};

// ---- client ------------------------------------------------------------------------------------

// What the firmware update knows about the sensor, plus what it asks for. Json values pass the
// sensor's own values on unchanged (a missing "model" stays null).
struct FirmwareImageQuery {
  Json model;
  Json delivery_method;
  Json delivery_procedure_tid = "encrypted";
  Json device_id;
  Json current_channel;
  Json current_firmware_hash;
  Json current_firmware_version;
  std::string target_channel_tid;  // empty: not sent
  std::string target_version;      // empty: not sent
  Json procedure_parameters;       // null or empty: not sent
  std::optional<bool> allow_draft_firmware;
  std::function<void(const Json& firmware_info)> new_firmware_info_cb;
  // The largest image the sensor can take; a larger one is refused while it is being downloaded
  // (absent: any size the HTTP client takes).
  std::optional<std::size_t> max_image_bytes;
};

// The older request without the sensor's current firmware.
struct FirmwareImageRequest {
  Json model;
  Json delivery_method;
  Json delivery_procedure_tid = "encrypted";
  Json device_id;  // null: not sent
  std::string channel_tid;
  std::string target_version;
  Json procedure_parameters;
  std::optional<bool> allow_draft_firmware;
};

struct DmsOptions {
  // The CA bundle and the time-outs of every request; the 60 s limits of the operations apply
  // when this total time-out is longer.
  http::Options http;
  // The clock of the generation poll; tests replace both.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // default: std::this_thread::sleep_for
  // How a request reaches the server; tests may count or break requests here.
  std::function<http::Response(const http::Request&, const http::Options&)> perform = http::perform;
};

class DeviceManagementServerApi {
 public:
  static constexpr std::chrono::seconds POLL_INTERVAL{5};
  static constexpr std::chrono::seconds POLL_LIMIT{60};
  static constexpr std::chrono::seconds REQUEST_LIMIT{60};

  // Throws std::invalid_argument for a base URL that is not http(s), and for a token that would
  // travel in clear (a token with a plain-http base URL that is not a loopback address).
  DeviceManagementServerApi(std::string dms_token, std::string base_url, DmsOptions options = {});

  const std::string& base_url() const { return _base_url; }
  // The token itself is never handed out or printed; only whether there is one.
  bool has_token() const { return !_token.empty(); }

  // The image built for one sensor, or nullopt when it is up to date.
  std::optional<Bytes> download_update_firmware_image(const FirmwareImageQuery& query);
  // The older form: (firmware info, image).
  std::pair<Json, Bytes> request_firmware_image(const FirmwareImageRequest& request);
  // Starts the generation and polls every 5 s until it is finished, for at most 60 s.
  Json start_update_and_wait_until_complete(const std::string& update_id);

  // Channel id -> channel name ("id_text").
  std::map<std::string, std::string> channel_list();
  // The firmware versions of one channel, as the server lists them.
  Json firmware_list(const std::string& channel_id);
  // The DMS record of a sensor ("device/find").
  Json find_device(const std::string& device_id, const std::optional<std::string>& model = {});
  // The DMS settings object of a sensor.
  Json get_settings(const std::string& device_id, const std::optional<std::string>& model = {});

  // Maps an answer to the error tree (4xx and 5xx); other statuses return.
  void raise_status(const http::Response& response) const;
  // The URL without the base URL prefix and, when asked, without its query.
  std::string strip_base_url(const std::string& url, bool strip_query) const;

  // The body of a "firmware-update/request" for that query, keys in the server's order.
  static Json update_request_body(const FirmwareImageQuery& query);
  static Json image_request_body(const FirmwareImageRequest& request);

 private:
  http::Response _send(const std::string& method, const std::string& url, const Json* body,
                       std::optional<std::chrono::milliseconds> limit, std::size_t max_body_bytes = 0);
  Json _json(const std::string& method, const std::string& path, const Json* body,
             std::optional<std::chrono::milliseconds> limit = std::nullopt);
  Json _poll(const std::string& update_id);
  Bytes _download(const Json& update, std::optional<std::size_t> max_bytes = std::nullopt);
  Json _firmware_info(const Json& answer);

  std::string _token;
  std::string _base_url;
  http::Origin _origin;
  DmsOptions _options;
};

// Copies the DMS settings of the sensor behind `client` into it: "/perm/settings",
// "/cbta/settings" and, when the settings have "T_NIST_offset", "/cbtap1/settings".
void sync_dms_settings(RestClient& client, DeviceManagementServerApi& dms);

// Numeric comparison of dotted versions ("0.10.0" > "0.9.9"); a part that is not a number
// compares as text after the numbers; missing parts count as 0. <0, 0 or >0.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace brivane_firmware_api
