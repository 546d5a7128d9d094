#pragma once
// A fake device management server on 127.0.0.1 (https with a test certificate, or plain http):
// firmware channels and versions, images built per sensor, the asynchronous update cycle (request,
// start, polls, download link, clean-up), device lookup and device settings, with switches for
// error answers, slow answers, answers of the wrong kind and a token it refuses. Images are served
// by a second server on another port, so their download link is on another origin, as a storage
// service's would be.
//
//   sim::FakeDms dms(&cert, "t0k3n");
//   dms.add_firmware({"fw-3", "stable", "0.5.0"});
//   dms.start();
//   DeviceManagementServerApi api("t0k3n", dms.base_url(), options);

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/firmware/image.hpp"
#include "sim/http/http_server.hpp"

namespace sim {

struct FakeFirmware {
  std::string id;
  std::string channel;  // the channel's text id (its name), as requests name a target channel
  std::string version;
  bool draft = false;
};

struct FakeDmsDevice {
  std::string dms_id;
  std::string device_id;
  std::string model;
  nlohmann::json settings = nlohmann::json::object();
};

struct FakeDmsFaults {
  bool refuse_token = false;  // every API request: 403 Forbidden
  // API requests whose path (below the API root) matches get this status and body.
  std::string fail_path;
  int fail_status = 0;
  nlohmann::json fail_body = nullptr;
  // The three switches below act on the API paths that match this (empty: every path).
  std::string fault_path;
  bool html = false;         // answers are an HTML page with status 200
  bool wrong_shape = false;  // answers are {"unexpected": true}
  std::chrono::milliseconds delay{0};  // answers wait this long first
  int generation_polls = 1;            // polls until an update is finished
  bool never_finish = false;
  std::string final_state = "success";
  nlohmann::json failure_reason = nullptr;
  bool same_origin_downloads = false;  // the download link points at the API server itself
  std::string download_link_override;  // a download link to hand out instead
  bool redirect_downloads = false;     // the image server answers 302 to another host
  bool empty_image = false;
  std::size_t image_body_bytes = 0;  // images carry this many body bytes (0: the usual image)
};

class FakeDms {
 public:
  // Without a certificate it speaks plain http.
  FakeDms(const TestCertificate* certificate, std::string token);
  ~FakeDms();

  void start();
  void stop();

  // "https://127.0.0.1:PORT/api/v1/"
  std::string base_url() const;
  HttpServer& api_server() { return _api; }
  HttpServer& file_server() { return _files; }

  // A channel: the server's id (digits are listed as a number) and its name.
  void add_channel(const std::string& id, const std::string& name);
  // The channels and firmware of the demo: 1 "stable", 2 "beta", 3 "tavo", 4 "sorvik", with
  // several versions each and a draft on "beta" that only a request for that version gets.
  void add_demo_catalogue();
  void add_firmware(FakeFirmware firmware);
  void add_device(FakeDmsDevice device);
  // Every device id beginning with `prefix` is known too, with these settings (a demo's fleet of
  // simulated sensors, whose ids the server cannot list beforehand).
  void know_every_device(std::string prefix, nlohmann::json settings);
  void set_faults(FakeDmsFaults faults);

  // Requests the API server saw, with the bodies of the update requests.
  std::vector<HttpRequest> api_requests() const { return _api.requests(); }
  std::vector<HttpRequest> file_requests() const { return _files.requests(); }
  // The image the server builds for that sensor and version.
  static Bytes image_for(const std::string& device_id, const std::string& version);

 private:
  struct Update {
    std::string firmware_id;
    std::string device_id;
    int polls = 0;
    bool started = false;
  };

  void _install_routes();
  std::optional<HttpReply> _gate(const HttpRequest& request, const std::string& path);
  nlohmann::json _update_json(const std::string& id, const Update& update);
  std::optional<FakeFirmware> _firmware(const std::string& id) const;

  const TestCertificate* _certificate;
  std::string _token;
  HttpServer _api;
  HttpServer _files;
  HttpServer _elsewhere;  // the target of redirected downloads
  mutable std::mutex _mutex;
  std::vector<std::pair<std::string, std::string>> _channels;
  std::vector<FakeFirmware> _firmwares;
  std::vector<FakeDmsDevice> _devices;
  std::map<std::string, Update> _updates;
  int _next_update = 1;
  FakeDmsFaults _faults;
  std::string _any_prefix;
  nlohmann::json _any_settings = nlohmann::json::object();
};

}  // namespace sim
