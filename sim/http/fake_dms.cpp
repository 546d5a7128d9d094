#include "sim/http/fake_dms.hpp"

#include "brivane_firmware_api/cloud/dms.hpp"

namespace sim {

using nlohmann::json;

namespace {

constexpr const char* API_ROOT = "/api/v1/";

HttpReply detail(int status, const std::string& text) { return HttpReply::json({{"detail", text}}, status); }

}  // namespace

// Routes are installed before any server starts; their handlers capture this, so the object must
// stay in place while the servers run.
FakeDms::FakeDms(const TestCertificate* certificate, std::string token)
    : _certificate(certificate), _token(std::move(token)), _api(certificate), _files(certificate), _elsewhere(certificate) {
  _install_routes();
}

// Stopping here matters because the mutex and the maps the handlers use are declared after the
// servers and would be destroyed before them.
FakeDms::~FakeDms() { stop(); }

// The servers that links and redirects point to come up before the API that hands those links out;
// stop() goes the other way round.
void FakeDms::start() {
  _elsewhere.start();
  _files.start();
  _api.start();
}

void FakeDms::stop() {
  _api.stop();
  _files.stop();
  _elsewhere.stop();
}

std::string FakeDms::base_url() const { return _api.base_url() + API_ROOT; }

void FakeDms::add_channel(const std::string& id, const std::string& name) {
  std::lock_guard lock(_mutex);
  _channels.emplace_back(id, name);
}

void FakeDms::add_demo_catalogue() {
  add_channel("1", "stable");
  add_channel("2", "beta");
  add_channel("3", "tavo");
  add_channel("4", "sorvik");
  add_firmware({"fw-1", "stable", "0.4.2"});
  add_firmware({"fw-2", "stable", "0.9.9"});
  add_firmware({"fw-3", "stable", "0.10.0"});
  add_firmware({"fw-4", "beta", "0.11.0"});
  add_firmware({"fw-5", "beta", "0.12.0-rc1", true});
  add_firmware({"fw-6", "tavo", "0.4.2"});
  add_firmware({"fw-7", "tavo", "0.5.0"});
  add_firmware({"fw-8", "sorvik", "1.0.0"});
  add_firmware({"fw-9", "sorvik", "1.1.0"});
}

void FakeDms::add_firmware(FakeFirmware firmware) {
  std::lock_guard lock(_mutex);
  _firmwares.push_back(std::move(firmware));
}

void FakeDms::know_every_device(std::string prefix, nlohmann::json settings) {
  std::lock_guard lock(_mutex);
  _any_prefix = std::move(prefix);
  _any_settings = std::move(settings);
}

void FakeDms::add_device(FakeDmsDevice device) {
  std::lock_guard lock(_mutex);
  _devices.push_back(std::move(device));
}

void FakeDms::set_faults(FakeDmsFaults faults) {
  std::lock_guard lock(_mutex);
  _faults = std::move(faults);
}

Bytes FakeDms::image_for(const std::string& device_id, const std::string& version) {
  return make_firmware_image(device_id, version);
}

// The caller holds _mutex. The result is a copy, and the first entry wins if an id was added
// twice.
std::optional<FakeFirmware> FakeDms::_firmware(const std::string& id) const {
  for (const auto& f : _firmwares) {
    if (f.id == id) return f;
  }
  return std::nullopt;
}

// Authentication and the fault switches every API request passes first.
std::optional<HttpReply> FakeDms::_gate(const HttpRequest& request, const std::string& path) {
  // The switches are copied so that the delay and the checks run without _mutex, which the handler
  // takes itself afterwards; the mutex is not recursive.
  FakeDmsFaults faults;
  {
    std::lock_guard lock(_mutex);
    faults = _faults;
  }
  // The pattern must match the whole path below the API root: "channel/" does not cover
  // "channel/stable/firmware/", but "channel/.*" covers both.
  bool faulty = faults.fault_path.empty() || std::regex_match(path, std::regex(faults.fault_path));
  if (faulty && faults.delay.count() > 0) _api.stall(faults.delay);
  // The token is compared before the other refusals, so a wrong token gets 401 even while
  // refuse_token is set.
  if (request.header("Authorization") != "Token " + _token) return detail(401, "Invalid token.");
  if (faults.refuse_token) return detail(403, "You do not have permission to perform this action.");
  if (faults.fail_status != 0 && std::regex_match(path, std::regex(faults.fail_path))) {
    HttpReply r = HttpReply::json(faults.fail_body, faults.fail_status);
    // A null fail_body means an empty body, not the JSON text "null".
    if (faults.fail_body.is_null()) r = HttpReply::text("", faults.fail_status);
    return r;
  }
  if (faulty && faults.html) return HttpReply::text("<html><body>Maintenance</body></html>", 200, "text/html");
  if (faulty && faults.wrong_shape) return HttpReply::json({{"unexpected", true}});
  return std::nullopt;
}

// The caller holds _mutex, since _faults is read here. With generation_polls at 1, the start
// answer still says "processing" (0 polls) and the first poll after it says finished. Polls made
// before the start count too, but cannot finish an update on their own.
json FakeDms::_update_json(const std::string& id, const Update& update) {
  bool finished = !_faults.never_finish && update.started && update.polls >= _faults.generation_polls;
  json payload = json::object();
  if (finished) {
    std::string link = _faults.same_origin_downloads ? _api.base_url() : _files.base_url();
    link += "/files/" + id + "/image.bin?signature=abc123";
    // The override replaces the link whichever server was chosen above.
    if (!_faults.download_link_override.empty()) link = _faults.download_link_override;
    payload["download_link"] = link;
  }
  return {{"id", id},
          {"finished", finished},
          {"state", finished ? _faults.final_state : "processing"},
          {"reason", finished ? _faults.failure_reason : json()},
          {"payload", payload}};
}

void FakeDms::_install_routes() {
  auto api = [this](const std::string& method, const std::string& pattern,
                    std::function<HttpReply(const HttpRequest&)> handler) {
    _api.route(method, std::string(API_ROOT) + pattern, [this, handler](const HttpRequest& r) {
      if (auto refused = _gate(r, r.path.substr(std::string(API_ROOT).size()))) return *refused;
      return handler(r);
    });
  };

  api("POST", "firmware-update/request", [this](const HttpRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("device_id") || !body.contains("model")) {
      return detail(400, "device_id and model are required.");
    }
    std::lock_guard lock(_mutex);
    // A target channel is named by its text id; a sensor's current channel comes as the server's
    // channel id (a number), which the channel list turns into the name firmware is filed under.
    std::string channel;
    if (body.contains("target_channel_tid") && body["target_channel_tid"].is_string()) {
      channel = body["target_channel_tid"].get<std::string>();
    } else if (body.contains("current_channel")) {
      const json& current = body["current_channel"];
      if (current.is_string()) channel = current.get<std::string>();
      if (current.is_number_integer()) {
        for (const auto& [id, name] : _channels) {
          if (id == current.dump()) channel = name;
        }
      }
    }
    bool drafts = body.value("allow_draft_firmware", false);
    std::string wanted = body.value("target_firmware_version", std::string());
    std::string current = body.value("current_firmware_version", std::string());
    std::optional<FakeFirmware> best;
    for (const auto& f : _firmwares) {
      if (f.channel != channel || (f.draft && !drafts)) continue;
      if (!wanted.empty() && f.version != wanted) continue;
      if (!best || brivane_firmware_api::compare_versions(f.version, best->version) > 0) best = f;
    }
    if (!best) return detail(404, "No firmware matches the request.");
    if (brivane_firmware_api::compare_versions(best->version, current) == 0 ||
        (wanted.empty() && brivane_firmware_api::compare_versions(best->version, current) < 0)) {
      return HttpReply::json({{"state", "up_to_date"}, {"id", nullptr}, {"target_firmware", nullptr}});
    }
    std::string id = "upd-" + std::to_string(_next_update++);
    _updates[id] = Update{best->id, body["device_id"].is_string() ? body["device_id"].get<std::string>() : "", 0, false};
    return HttpReply::json({{"state", "ready"}, {"id", id}, {"target_firmware", best->id}}, 201);
  });

  api("GET", "firmware/([^/]+)/", [this](const HttpRequest& r) {
    std::lock_guard lock(_mutex);
    auto f = _firmware(r.captures.at(0));
    if (!f) return detail(404, "Not found.");
    return HttpReply::json({{"id", f->id}, {"version", f->version}, {"channel", f->channel}, {"draft", f->draft}});
  });

  api("POST", "firmware-update/([^/]+)/start", [this](const HttpRequest& r) {
    std::lock_guard lock(_mutex);
    auto it = _updates.find(r.captures.at(0));
    if (it == _updates.end()) return detail(404, "Not found.");
    it->second.started = true;
    return HttpReply::json(_update_json(it->first, it->second));
  });

  api("GET", "firmware-update/([^/]+)/", [this](const HttpRequest& r) {
    std::lock_guard lock(_mutex);
    auto it = _updates.find(r.captures.at(0));
    if (it == _updates.end()) return detail(404, "Not found.");
    ++it->second.polls;
    return HttpReply::json(_update_json(it->first, it->second));
  });

  api("POST", "firmware-update/([^/]+)/cleanup", [this](const HttpRequest& r) {
    std::lock_guard lock(_mutex);
    if (_updates.erase(r.captures.at(0)) == 0) return detail(404, "Not found.");
    return HttpReply::json(json::object());
  });

  api("GET", "channel/", [this](const HttpRequest&) {
    std::lock_guard lock(_mutex);
    json results = json::array();
    for (const auto& [id, name] : _channels) {
      // Numeric ids travel as numbers, as the real server's do.
      const bool number = !id.empty() && id.size() < 10 && id.find_first_not_of("0123456789") == std::string::npos;
      results.push_back({{"id", number ? json(std::stol(id)) : json(id)}, {"id_text", name}});
    }
    return HttpReply::json({{"count", results.size()}, {"results", results}});
  });

  api("GET", "channel/([^/]+)/firmware/", [this](const HttpRequest& r) {
    std::lock_guard lock(_mutex);
    json results = json::array();
    for (const auto& f : _firmwares) {
      if (f.channel == r.captures.at(0)) results.push_back({{"id", f.id}, {"version", f.version}, {"draft", f.draft}});
    }
    return HttpReply::json({{"results", results}});
  });

  api("GET", "device/find", [this](const HttpRequest& r) {
    std::lock_guard lock(_mutex);
    auto device_id = r.param("device_id");
    auto model = r.param("model");
    for (const auto& d : _devices) {
      if (device_id == d.device_id && (!model || *model == d.model)) {
        return HttpReply::json({{"id", d.dms_id}, {"device_id", d.device_id}, {"model", d.model}});
      }
    }
    if (device_id && !_any_prefix.empty() && device_id->rfind(_any_prefix, 0) == 0) {
      return HttpReply::json({{"id", "any-" + *device_id}, {"device_id", *device_id}, {"model", model.value_or("")}});
    }
    return detail(404, "Not found.");
  });

  api("GET", "device/([^/]+)/setting/config/", [this](const HttpRequest& r) {
    std::lock_guard lock(_mutex);
    for (const auto& d : _devices) {
      if (d.dms_id == r.captures.at(0)) return HttpReply::json({{"value", d.settings}});
    }
    if (!_any_prefix.empty() && r.captures.at(0).rfind("any-" + _any_prefix, 0) == 0) {
      return HttpReply::json({{"value", _any_settings}});
    }
    return detail(404, "Not found.");
  });

  // The images: on the file server, and on the API server for same-origin links.
  auto image = [this](const HttpRequest& r) {
    std::lock_guard lock(_mutex);
    if (_faults.redirect_downloads) {
      HttpReply moved = HttpReply::text("", 302);
      moved.headers = {{"Location", _elsewhere.base_url() + r.target}};
      return moved;
    }
    // The update may be cleaned up already; the link stays valid for its firmware.
    std::string update_id = r.captures.at(0);
    auto it = _updates.find(update_id);
    if (it == _updates.end()) return detail(404, "Not found.");
    auto f = _firmware(it->second.firmware_id);
    if (!f) return detail(404, "Not found.");
    Bytes bytes = _faults.empty_image            ? Bytes()
                  : _faults.image_body_bytes > 0 ? make_firmware_image(it->second.device_id, f->version,
                                                                       _faults.image_body_bytes)
                                                 : image_for(it->second.device_id, f->version);
    return HttpReply::text(std::string(bytes.begin(), bytes.end()), 200, "application/octet-stream");
  };
  _files.route("GET", "/files/([^/]+)/image.bin", image);
  _api.route("GET", "/files/([^/]+)/image.bin", image);
  _elsewhere.route("GET", ".*", [](const HttpRequest&) { return HttpReply::text("not the image", 200, "application/octet-stream"); });
}

}  // namespace sim
