/*
 * Talks to a device management server over HTTP to fetch firmware images, channels and device
 * settings, and copies such settings into a sensor. Requests go through _send, which adds headers
 * and limits; _json adds the checks that turn a reply into a JSON map. A firmware fetch runs in a
 * fixed order: request the update, read the firmware's details, start the job, poll until it is
 * finished, download the image, then ask for clean-up. The free functions at the end write a
 * device's settings to the sensor and order version texts.
 */
#include "brivane_firmware_api/cloud/dms.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"

namespace brivane_firmware_api {

namespace {

Logger& log() { return get_logger("brivane.device.dms"); }

// Absent or null details give an empty text, so the error message stands alone. Maps and lists are
// indented over several lines, and a text is appended without its JSON quotes.
std::string details_text(const std::optional<nlohmann::json>& details) {
  if (!details || details->is_null()) return {};
  if (details->is_object() || details->is_array()) return ": " + details->dump(2, ' ', true);
  if (details->is_string()) return ": " + details->get<std::string>();
  return ": " + details->dump();
}

std::string redact(std::string text, const std::string& secret) {
  // An empty search text is found at every position, so without this return the loop below would
  // never end.
  if (secret.empty()) return text;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), "********");
  }
  return text;
}

bool is_json_media(const std::string& media) {
  // Structured types count too: "application/problem+json" passes, while "text/json" does not.
  return media == "application/json" || (media.starts_with("application/") && media.ends_with("+json"));
}

// The wording is made to fit into the error sentences, as in "The server's answer is a list
// instead of a map".
std::string kind_of(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a flag";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a text";
  if (v.is_array()) return "a list";
  return "a map";
}

// The key of an answer, checked for its type; `where` names the request for the error text.
const Json& need(const Json& answer, const char* key, bool (Json::*is)() const noexcept, const char* what,
                 const std::string& where) {
  // The map test comes first, so an answer that is a list or a plain value is reported as lacking
  // the key. The returned reference points into `answer`, which must outlive it; callers that pass
  // a local either copy the value out or keep the local alive.
  if (!answer.is_object() || !answer.contains(key)) {
    throw ApiResponseError(fmt::format("The server's answer has no \"{}\" for url: {}", key, where));
  }
  const Json& v = answer[key];
  if (!(v.*is)()) {
    throw ApiResponseError(
        fmt::format("The server's answer has {} as \"{}\" where {} was expected for url: {}", kind_of(v), key, what, where));
  }
  return v;
}

// An id that goes into a URL path: a text or a whole number, percent-encoded.
std::string id_part(const Json& answer, const char* key, const std::string& where) {
  // The number 42 becomes "42" here. A fraction such as 1.5 is no integer, so it falls through to
  // the text check below and is refused there.
  if (answer.is_object() && answer.contains(key) && answer[key].is_number_integer()) {
    return std::to_string(answer[key].get<std::int64_t>());
  }
  const Json& v = need(answer, key, &Json::is_string, "a text or a whole number", where);
  std::string text = v.get<std::string>();
  // An empty id would leave an empty segment in the path, and the request would address a
  // different resource.
  if (text.empty()) throw ApiResponseError(fmt::format("The server's answer has an empty \"{}\" for url: {}", key, where));
  return http::percent_encode(text);
}

// A text comes back without quotes and anything else as its JSON form, so the number 7 and the
// text "7" both give 7.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

// ---- errors ------------------------------------------------------------------------------------

DeviceManagementError::DeviceManagementError(std::string message, std::string url, std::optional<long> status_code,
                                             std::string status_message, std::optional<nlohmann::json> details)
    : _message(std::move(message)),
      _url(std::move(url)),
      _status_code(status_code),
      _status_message(std::move(status_message)),
      _details(std::move(details)),
      _text(std::make_shared<const std::string>(_message + details_text(_details))) {}

// ---- client ------------------------------------------------------------------------------------

DeviceManagementServerApi::DeviceManagementServerApi(std::string dms_token, std::string base_url, DmsOptions options)
    : _token(std::move(dms_token)), _options(std::move(options)) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // Trailing slashes are already gone at this point, so an address made of slashes alone is
  // refused like an empty one.
  if (base_url.empty()) {
    throw std::invalid_argument("No device management server is set (dms_url in settings.cfg or TAVO_DMS_URL)");
  }
  // The base ends in exactly one slash, which is why the request paths in this class are written
  // without a leading one.
  _base_url = base_url + "/";
  _origin = http::url_origin(_base_url);
  // The check runs at construction, before a request can carry the token. Plain http remains
  // possible without a token or towards a loopback host.
  if (!_token.empty() && _origin.scheme != "https" && !http::is_loopback_host(_origin.host)) {
    throw std::invalid_argument(fmt::format(
        "The DMS token is only sent over https; the server address {}://{} is plain http", _origin.scheme, _origin.host));
  }
  // Callers may supply their own waiting, clock and transport. Empty ones are filled in here, so
  // the later code calls all three without testing them.
  if (!_options.sleep) _options.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!_options.now) _options.now = [] { return std::chrono::steady_clock::now(); };
  if (!_options.perform) _options.perform = http::perform;
}

std::string DeviceManagementServerApi::strip_base_url(const std::string& url, bool strip_query) const {
  // A URL below the base is cut down to its path, such as "channel/"; a URL elsewhere stays whole.
  // Log lines and error texts ask for the query to be dropped as well.
  std::string out = url.starts_with(_base_url) ? url.substr(_base_url.size()) : url;
  return strip_query ? http::strip_query(out) : out;
}

void DeviceManagementServerApi::raise_status(const http::Response& response) const {
  std::string message = http::status_error_text(response.status, response.reason, strip_base_url(response.url, true));
  // An empty message means the status is not treated as an error here. The method then simply
  // returns, and the caller must still decide whether the status is the one it needs.
  if (message.empty()) return;
  std::optional<nlohmann::json> details;
  try {
    // The body could repeat the token, so it is masked before parsing and the details kept in the
    // exception hold the masked text. A body that is not JSON only costs the details; the status
    // error is still thrown.
    details = nlohmann::json::parse(redact(response.body, _token));
  } catch (const nlohmann::json::exception&) {
    details.reset();
  }
  long s = response.status;
  // The specific codes have to be tested before the range below, which would otherwise take them.
  // A 422, for example, matches none of the three and becomes ApiValidationError, while 503 ends
  // as ApiInternalError.
  if (s == 403) throw ApiPermissionDenied(message, response.url, s, response.reason, details);
  if (s == 404) throw ApiNotFound(message, response.url, s, response.reason, details);
  if (s == 409) throw ApiResourceConflict(message, response.url, s, response.reason, details);
  if (s < 500) throw ApiValidationError(message, response.url, s, response.reason, details);
  throw ApiInternalError(message, response.url, s, response.reason, details);
}

// Returns the response whatever its status, so callers have to check it themselves. `url` must be
// complete; `_json` puts the base in front before calling.
http::Response DeviceManagementServerApi::_send(const std::string& method, const std::string& url, const Json* body,
                                                std::optional<std::chrono::milliseconds> limit,
                                                std::size_t max_body_bytes) {
  http::Origin origin = http::url_origin(url);
  http::Request req;
  req.method = method;
  req.url = url;
  req.headers.emplace_back("Accept", "application/json");
  // Only the server we were configured with ever sees the token; a link to another host (a
  // storage service, a redirect target) is fetched without it.
  if (!_token.empty() && origin == _origin) req.headers.emplace_back("Authorization", "Token " + _token);
  // A null body sends neither content nor a content type. Calls with nothing to say that still
  // need a JSON body pass an empty map, which goes out as {}.
  if (body != nullptr) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body->dump();
  }
  // The options are copied, so the limits of this one request do not leak into later ones.
  http::Options options = _options.http;
  // The operation's own limit, unless the caller set a shorter one for every request.
  if (limit) options.total_timeout = std::min(*limit, options.total_timeout);
  // Zero means that the caller has no size limit of its own, and the configured one stays in
  // force.
  if (max_body_bytes > 0) options.max_body_bytes = max_body_bytes;
  log().debug("{} {}", method, strip_base_url(url, true));
  return _options.perform(req, options);
}

// The checks run from the outside in: status, media type, syntax, then shape. The first that fails
// decides the error, so an HTML error page is reported by its status and not as broken JSON.
Json DeviceManagementServerApi::_json(const std::string& method, const std::string& path, const Json* body,
                                      std::optional<std::chrono::milliseconds> limit) {
  http::Response res = _send(method, _base_url + path, body, limit);
  raise_status(res);
  std::string where = strip_base_url(res.url, true);
  // Catches what raise_status let pass without a message but which is still no success, that is, a
  // status outside 200 to 299.
  if (res.status < 200 || res.status >= 300) {
    throw ApiResponseError(fmt::format("Unexpected answer {} {} for url: {}", res.status, res.reason, where), res.url,
                           res.status, res.reason);
  }
  std::string media = res.media_type();
  if (!is_json_media(media)) {
    throw ApiResponseError(fmt::format("The server answered {} instead of JSON for url: {}",
                                       media.empty() ? "without a content type" : media, where),
                           res.url, res.status, res.reason);
  }
  Json answer;
  try {
    answer = Json::parse(res.body);
  } catch (const nlohmann::json::exception&) {
    throw ApiResponseError(fmt::format("The server's answer is not valid JSON for url: {}", where), res.url, res.status,
                           res.reason);
  }
  // A list or a bare value is valid JSON too. Refusing it here lets callers look up keys in the
  // result straight away.
  if (!answer.is_object()) {
    throw ApiResponseError(fmt::format("The server's answer is {} instead of a map for url: {}", kind_of(answer), where),
                           res.url, res.status, res.reason);
  }
  return answer;
}

namespace {

// The choices both firmware requests may carry: a version, the procedure's parameters, drafts.
void add_target_choices(Json& body, const std::string& version, const Json& parameters,
                        const std::optional<bool>& allow_draft) {
  // An empty version or empty parameters are left out of the request. The draft flag has three
  // cases: unset is left out, while an explicit false is sent as false.
  if (!version.empty()) body["target_firmware_version"] = version;
  if (!parameters.is_null() && !parameters.empty()) body["parameters"] = parameters;
  if (allow_draft) body["allow_draft_firmware"] = *allow_draft;
}

}  // namespace

// The current channel, hash and version are sent even when empty, since they describe what the
// device runs now. The target channel is added only when one was chosen.
Json DeviceManagementServerApi::update_request_body(const FirmwareImageQuery& q) {
  Json body = Json::object();
  body["model"] = q.model;
  body["delivery_method"] = q.delivery_method;
  body["delivery_procedure_tid"] = q.delivery_procedure_tid;
  body["device_id"] = q.device_id;
  body["current_channel"] = q.current_channel;
  body["current_firmware_hash"] = q.current_firmware_hash;
  body["current_firmware_version"] = q.current_firmware_version;
  if (!q.target_channel_tid.empty()) body["target_channel_tid"] = q.target_channel_tid;
  add_target_choices(body, q.target_version, q.procedure_parameters, q.allow_draft_firmware);
  return body;
}

// Unlike the update request, this one always names the target channel and says nothing about
// current firmware; the device id is left out when it is null.
Json DeviceManagementServerApi::image_request_body(const FirmwareImageRequest& r) {
  Json body = Json::object();
  body["model"] = r.model;
  body["target_channel_tid"] = r.channel_tid;
  body["delivery_method"] = r.delivery_method;
  body["delivery_procedure_tid"] = r.delivery_procedure_tid;
  if (!r.device_id.is_null()) body["device_id"] = r.device_id;
  add_target_choices(body, r.target_version, r.procedure_parameters, r.allow_draft_firmware);
  return body;
}

// Follows the "target_firmware" id of an update answer to the firmware's own entry: an id of 12
// leads to "firmware/12/". The version may be a text or a number, and text_of can print either.
Json DeviceManagementServerApi::_firmware_info(const Json& answer) {
  std::string path = "firmware/" + id_part(answer, "target_firmware", "firmware-update/request") + "/";
  Json info = _json("GET", path, nullptr, REQUEST_LIMIT);
  if (!info.contains("version") || !(info["version"].is_string() || info["version"].is_number())) {
    throw ApiResponseError(fmt::format("The server's answer has no \"version\" for url: {}", path));
  }
  return info;
}

// Gives no value when the server reports that the device is up to date, and the image bytes
// otherwise. Failures are thrown, so an absent value never stands for an error.
std::optional<Bytes> DeviceManagementServerApi::download_update_firmware_image(const FirmwareImageQuery& query) {
  const Json body = update_request_body(query);
  Json answer = _json("POST", "firmware-update/request", &body, REQUEST_LIMIT);
  std::string state = need(answer, "state", &Json::is_string, "a text", "firmware-update/request").get<std::string>();
  if (state != "ready" && state != "up_to_date") {
    throw ApiResponseError("State should be ready or up_to_date when status is OK");
  }
  // Decided before the id is read, so an up-to-date answer does not need to carry "id" or
  // "target_firmware".
  if (state == "up_to_date") {
    log().info("Firmware up to date!");
    return std::nullopt;
  }
  std::string update_id = id_part(answer, "id", "firmware-update/request");
  Json info = _firmware_info(answer);
  // The callback sees the firmware's details before the job is started. If it throws, the method
  // is left without a start request having been sent.
  if (query.new_firmware_info_cb) query.new_firmware_info_cb(info);
  log().info("Generating Firmware Image ({}) ...", text_of(info["version"]));

  Json update = start_update_and_wait_until_complete(update_id);
  Bytes image = _download(update, query.max_image_bytes);
  log().info("Downloaded {:.1f}k.", static_cast<double>(image.size()) / 1024.0);
  return image;
}

// Here "up_to_date" is an error, because the caller asked for an image and not for a comparison.
// The download gets no size limit beyond the configured one.
std::pair<Json, Bytes> DeviceManagementServerApi::request_firmware_image(const FirmwareImageRequest& request) {
  const Json body = image_request_body(request);
  Json answer = _json("POST", "firmware-update/request", &body, REQUEST_LIMIT);
  std::string state = need(answer, "state", &Json::is_string, "a text", "firmware-update/request").get<std::string>();
  if (state != "ready") throw ApiResponseError("State should always be ready when status is OK");
  std::string update_id = id_part(answer, "id", "firmware-update/request");
  Json info = _firmware_info(answer);
  log().info("Generating Firmware Image ...");
  Json update = start_update_and_wait_until_complete(update_id);
  return {info, _download(update)};
}

// Expects a finished update. It checks the outcome, resolves and fetches the link, and returns the
// image after asking the server to clean up.
Bytes DeviceManagementServerApi::_download(const Json& update, std::optional<std::size_t> max_bytes) {
  std::string final_state = need(update, "state", &Json::is_string, "a text", "firmware-update").get<std::string>();
  if (final_state != "ready" && final_state != "success") {
    // The server's reason goes to the log only, with the token masked; the exception carries a
    // fixed text. A missing reason is logged as null.
    Json reason = update.contains("reason") ? update["reason"] : Json();
    log().error("Update processing failed with error: {}", redact(reason.dump(2, ' ', true), _token));
    throw DeviceManagementError("Update processing failed on the server.");
  }
  std::string update_id = id_part(update, "id", "firmware-update");
  const Json& payload = need(update, "payload", &Json::is_object, "a map", "firmware-update/" + update_id + "/");
  std::string link = need(payload, "download_link", &Json::is_string, "a text", "firmware-update/" + update_id + "/")
                         .get<std::string>();
  // A relative link is on the server itself.
  if (link.starts_with("/")) link = fmt::format("{}://{}:{}{}", _origin.scheme, _origin.host, _origin.port, link);
  try {
    // Called just for its check: the parsed origin is dropped, and a link it cannot accept becomes
    // an error about the server's answer. The error text leaves out the link's query.
    http::url_origin(link);
  } catch (const std::invalid_argument&) {
    throw ApiResponseError(fmt::format("The server's download link is not an http(s) address: {}",
                                       http::strip_query(link)));
  }

  log().info("Downloading Firmware Update ...");
  http::Response res;
  try {
    res = _send("GET", link, nullptr, std::nullopt, max_bytes.value_or(0));
  } catch (const http::HttpBodyTooLarge&) {
    // Without a limit from the caller there is no sensor size to name, so the transport's own
    // exception goes on unchanged.
    if (!max_bytes) throw;
    throw ApiResponseError(fmt::format("The server's firmware image is larger than the {} bytes the sensor holds; "
                                       "nothing was written to the sensor",
                                       *max_bytes));
  }
  raise_status(res);
  // Stricter than the 2xx range in `_json`: a 206, for instance, holds only part of the content
  // and must not pass for a whole image.
  if (res.status != 200) {
    throw ApiResponseError(fmt::format("Unexpected answer {} {} for the firmware download {}", res.status, res.reason,
                                       strip_base_url(res.url, true)),
                           res.url, res.status, res.reason);
  }
  // A 200 with no content is refused as well, so callers get at least one byte.
  if (res.body.empty()) {
    throw ApiResponseError(fmt::format("The server sent an empty firmware image from {}", strip_base_url(res.url, true)));
  }
  Bytes image(res.body.begin(), res.body.end());

  // The image is what matters from here on: a clean-up that fails is logged, never fatal.
  try {
    const Json empty = Json::object();
    // Sent only once the image has been copied. It uses `_send` directly because the answer's body
    // does not matter, and a status of 400 or more is just logged.
    http::Response done = _send("POST", _base_url + "firmware-update/" + update_id + "/cleanup", &empty, REQUEST_LIMIT);
    if (done.status >= 400) log().warning("Clean-up of firmware update {} answered {} {}", update_id, done.status, done.reason);
  } catch (const std::exception& e) {
    log().warning("Clean-up of firmware update {} failed: {}", update_id, e.what());
  }
  return image;
}

// Turns transport failures and unusable answers into the Dms error types, after logging the cause.
// The timeout has its own handler ahead of the general HttpError one, so it keeps a type callers
// can tell apart. No failed poll is repeated.
Json DeviceManagementServerApi::_poll(const std::string& update_id) {
  std::string path = "firmware-update/" + update_id + "/";
  try {
    return _json("GET", path, nullptr, REQUEST_LIMIT);
  } catch (const http::HttpTimeout& e) {
    log().error("Polling firmware update {}: {}", update_id, e.what());
    throw DmsTimeoutError("Get firmware update Request timed out while waiting for a server response.");
  } catch (const http::HttpError& e) {
    log().error("Polling firmware update {}: {}", update_id, e.what());
    throw DmsRequestError("An error occurred during the get firmware update request", e.what());
  } catch (const ApiResponseError& e) {
    log().error("Polling firmware update {}: {}", update_id, e.what());
    throw DmsRequestError("An error occurred during the get firmware update request", e.what());
  }
}

// `update_id` goes into the paths as it is, so it must already be percent-encoded, as id_part
// delivers it.
Json DeviceManagementServerApi::start_update_and_wait_until_complete(const std::string& update_id) {
  const Json empty = Json::object();
  std::string path = "firmware-update/" + update_id + "/start";
  Json update = _json("POST", path, &empty, REQUEST_LIMIT);
  // The clock starts once the start request has been answered, so that request's own duration does
  // not count towards the limit.
  const auto start = _options.now();
  // The answer to the start request is examined first; if it already says finished, no poll is
  // made. The loop ends on "finished" alone, and whether the job succeeded is left to `_download`.
  while (!need(update, "finished", &Json::is_boolean, "a flag", path).get<bool>()) {
    // Time is compared only between polls, so the whole wait can exceed the limit by one pause and
    // one request.
    if (_options.now() - start > POLL_LIMIT) {
      throw DmsTimeoutError(fmt::format("Get firmware update Operation timed out after {} seconds.", POLL_LIMIT.count()));
    }
    _options.sleep(POLL_INTERVAL);
    update = _poll(update_id);
    // From now on a missing "finished" is reported for the polled path and no longer for the start
    // request.
    path = "firmware-update/" + update_id + "/";
  }
  // `_download` reads the id from this map, so it is added when the last answer left it out.
  if (!update.contains("id")) update["id"] = update_id;
  return update;
}

// Maps each channel's id to its "id_text". An empty list gives an empty map, and if an id occurs
// twice the later entry wins.
std::map<std::string, std::string> DeviceManagementServerApi::channel_list() {
  Json answer = _json("GET", "channel/", nullptr, REQUEST_LIMIT);
  const Json& results = need(answer, "results", &Json::is_array, "a list", "channel/");
  std::map<std::string, std::string> out;
  for (const Json& channel : results) {
    // The conditional yields a temporary, either a copy of the id or a null, and binding it to a
    // const reference keeps it alive for this pass. The null then fails the type check below.
    const Json& id = channel.is_object() && channel.contains("id") ? channel["id"] : Json();
    if (!(id.is_string() || id.is_number_integer())) {
      throw ApiResponseError("The server's answer has a channel without an \"id\" for url: channel/");
    }
    out[text_of(id)] = need(channel, "id_text", &Json::is_string, "a text", "channel/").get<std::string>();
  }
  return out;
}

Json DeviceManagementServerApi::firmware_list(const std::string& channel_id) {
  // The id is encoded here, so it is passed in raw; an already encoded one would be encoded twice.
  std::string path = "channel/" + http::percent_encode(channel_id) + "/firmware/";
  Json answer = _json("GET", path, nullptr, REQUEST_LIMIT);
  return need(answer, "results", &Json::is_array, "a list", path);
}

Json DeviceManagementServerApi::find_device(const std::string& device_id, const std::optional<std::string>& model) {
  std::string path = "device/find?device_id=" + http::percent_encode(device_id);
  // No model leaves the parameter out, whereas a model that is present but empty is still sent as
  // "&model=".
  if (model) path += "&model=" + http::percent_encode(*model);
  Json answer = _json("GET", path, nullptr, REQUEST_LIMIT);
  id_part(answer, "id", "device/find");  // checked here, so callers can rely on it
  return answer;
}

// Takes two requests: `device_id` is what the sensor is known by, and the lookup gives the
// server's own id, which the settings path needs.
Json DeviceManagementServerApi::get_settings(const std::string& device_id, const std::optional<std::string>& model) {
  Json device = find_device(device_id, model);
  std::string path = "device/" + id_part(device, "id", "device/find") + "/setting/config/";
  Json answer = _json("GET", path, nullptr, REQUEST_LIMIT);
  return need(answer, "value", &Json::is_object, "a map", path);
}

// Reads the sensor's identity, fetches its settings from the server, checks them, and writes them
// back in up to three updates. A faulty sensor answer throws InvalidValue and a faulty server
// answer ApiResponseError, so callers can tell the two apart.
void sync_dms_settings(RestClient& client, DeviceManagementServerApi& dms) {
  Json fw = client.read("/fw")->response();
  if (!fw.is_object() || !fw.contains("devid")) throw InvalidValue("The sensor's \"/fw\" has no \"devid\"");
  std::optional<std::string> model;
  // A null model counts as none, and the lookup then goes by device id alone.
  if (fw.contains("model") && !fw["model"].is_null()) model = text_of(fw["model"]);
  Json settings = dms.get_settings(text_of(fw["devid"]), model);

  // The explicit return type keeps this a reference into `obj`; `settings` lives to the end of the
  // function, so the references stay valid.
  auto need_setting = [](const Json& obj, const char* key, const char* where) -> const Json& {
    if (!obj.is_object() || !obj.contains(key)) {
      throw ApiResponseError(fmt::format("The sensor's DMS settings have no \"{}\"{}", key, where));
    }
    return obj[key];
  };
  // A value of the wrong type would be written into the sensor as it came (or refused halfway
  // through the writes), so each is checked here.
  auto number_setting = [&](const Json& obj, const char* key) -> const Json& {
    const Json& value = need_setting(obj, key, " in \"algorithm\"");
    // Whole numbers and fractions both pass, but a number written as a text, such as "1.5", is
    // refused.
    if (!value.is_number()) {
      throw ApiResponseError(fmt::format("The sensor's DMS setting \"{}\" in \"algorithm\" is no number: {}", key, value.dump()));
    }
    return value;
  };
  Json rkey = need_setting(settings, "rkey", "");
  if (!rkey.is_string()) throw ApiResponseError("The sensor's DMS setting \"rkey\" is no text: " + rkey.dump());
  const Json& algorithm = need_setting(settings, "algorithm", "");
  if (!algorithm.is_object()) throw ApiResponseError("The sensor's DMS settings have no \"algorithm\" map");
  // Two names differ between the sides: the server's "T0offset" and "T1offset" become the sensor's
  // "T0off" and "T1off". A list made up of pairs that each begin with a text becomes a JSON map.
  Json cbta = {{"S0", number_setting(algorithm, "S0")},
               {"S1", number_setting(algorithm, "S1")},
               {"T0off", number_setting(algorithm, "T0offset")},
               {"T1off", number_setting(algorithm, "T1offset")}};
  // Called for its check alone. The setting is optional, but when present it has to be a number
  // before anything is written.
  if (algorithm.contains("T_NIST_offset")) number_setting(algorithm, "T_NIST_offset");
  // Everything is checked before the first write, so a bad answer changes nothing on the sensor.
  client.update("/perm/settings", Json{{"rkey", rkey}})->wait();
  // Each update is waited for before the next is sent. If this one fails, the settings already
  // written stay on the sensor.
  client.update("/cbta/settings", cbta)->wait();
  if (algorithm.contains("T_NIST_offset")) {
    client.update("/cbtap1/settings", Json{{"Tni_off", algorithm["T_NIST_offset"]}})->wait();
  }
}

// Returns -1, 0 or 1 as `a` is lower than, equal to or higher than `b`. The first dotted part that
// differs decides.
int compare_versions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view s) {
    std::vector<std::string_view> parts;
    // One leading v is ignored, so "v1.2" equals "1.2".
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    while (true) {
      auto dot = s.find('.');
      parts.push_back(s.substr(0, dot));
      if (dot == std::string_view::npos) break;
      s.remove_prefix(dot + 1);
    }
    return parts;
  };
  auto pa = split(a), pb = split(b);
  std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The shorter version is filled up with zeros, which makes "1.2" equal to "1.2.0".
    std::string_view x = i < pa.size() ? pa[i] : "0";
    std::string_view y = i < pb.size() ? pb[i] : "0";
    auto digits = [](std::string_view s) {
      std::size_t k = 0;
      while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
      return k;
    };
    std::size_t dx = digits(x), dy = digits(y);
    std::string_view nx = x.substr(0, dx), ny = y.substr(0, dy);
    while (nx.size() > 1 && nx.front() == '0') nx.remove_prefix(1);
    while (ny.size() > 1 && ny.front() == '0') ny.remove_prefix(1);
    // With leading zeros gone, the longer digit run is the larger number: in "1.10" against "1.9"
    // the second parts have two digits and one, so the result is 1. Nothing is converted to an
    // integer, so long runs cannot overflow.
    if (nx.size() != ny.size()) return nx.size() < ny.size() ? -1 : 1;
    // Digit runs of equal length sort as text just as they do as numbers, so 12 comes before 15.
    if (int c = nx.compare(ny); c != 0) return c < 0 ? -1 : 1;
    // Only when the numbers are equal does the text after them count: "3a" sorts before "3b".
    if (int c = x.substr(dx).compare(y.substr(dy)); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

}  // namespace brivane_firmware_api
