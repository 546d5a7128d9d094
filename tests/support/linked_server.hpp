#pragma once
// A device's REST resources served over the in-memory link: the device side of the framing with a
// JSON REST server on one end, the host's whole client stack on the other. Every connect() is a
// new connection on a fresh link, so a test can break one (cut(), from any thread) and go on with
// the next, as a host does after a link drop.
//
//   LinkedServer served({sensor.module(), sensor.storage().module()},
//                       {.attach = [&](auto& t) { sensor.storage().attach(t); },
//                        .detach = [&](auto* t) { sensor.storage().detach(t); }});
//   auto client = served.connect();

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "brivane_firmware_api/rest/device/event_loop.hpp"
#include "brivane_firmware_api/rest/channels.hpp"
#include "brivane_firmware_api/rest/device/rest_server.hpp"
#include "tests/support/memory_stream.hpp"

namespace brivane_test {

// Device-side framing that answers quickly on a link that loses bytes.
inline brivane_firmware_api::TransmissionSettings quick_settings() {
  return brivane_firmware_api::TransmissionSettings(230, 8, 512, 8, 2, /*ack_timeout=*/0.3);
}

class LinkedServer {
 public:
  using Modules = std::vector<std::shared_ptr<brivane_firmware_api::RestModule>>;
  // What else the device side hooks onto each connection's framing (a storage's bucket stream).
  struct Hooks {
    std::function<void(const std::shared_ptr<brivane_firmware_api::TransmissionSerial>&)> attach;
    std::function<void(const brivane_firmware_api::TransmissionSerial*)> detach;
  };
  struct Connection {
    MemoryLinkOptions link{};
    Modules extra{};  // served on this connection besides the modules
    double request_timeout = 5;
    bool router = true;  // false: a client without a bucket-stream router
  };

  explicit LinkedServer(Modules modules, Hooks hooks = {}) : _modules(std::move(modules)), _hooks(std::move(hooks)) {}
  ~LinkedServer() { disconnect(); }
  LinkedServer(const LinkedServer&) = delete;
  LinkedServer& operator=(const LinkedServer&) = delete;

  std::shared_ptr<brivane_firmware_api::RestClient> connect(const Connection& connection) {
    using namespace brivane_firmware_api;
    disconnect();
    {
      std::lock_guard lock(_link_mutex);
      _link = std::make_unique<MemoryLink>(connection.link);
    }
    _device = std::make_shared<TransmissionSerial>(_link->b(), quick_settings());
    _server = std::make_unique<JsonRestServer>(_device, nullptr, &_device_loop.loop());
    for (const auto& m : _modules) _server->register_module(m);
    for (const auto& m : connection.extra) _server->register_module(m);
    if (_hooks.attach) _hooks.attach(_device);
    _server->start();
    RestClientOptions options;
    options.request_timeout = connection.request_timeout;
    _client = stack_rest_client(std::make_shared<TransmissionSerial>(_link->a(), quick_settings()), "rest:pjt", options);
    if (!connection.router) _client->bucket_stream_router = nullptr;
    _client->start();
    ++_connections;
    return _client;
  }
  std::shared_ptr<brivane_firmware_api::RestClient> connect() { return connect(Connection{}); }

  // Breaks the current link; callable from any thread.
  void cut() {
    std::lock_guard lock(_link_mutex);
    if (_link) _link->cut();
  }

  void disconnect() {
    if (_client) _client->stop();
    _client.reset();
    if (_device && _hooks.detach) _hooks.detach(_device.get());
    if (_server && (_server->running() || _server->accepting())) _server->stop();
    _server.reset();
    if (_device) _device->close();
    _device.reset();
    std::lock_guard lock(_link_mutex);
    _link.reset();
  }

  const std::shared_ptr<brivane_firmware_api::RestClient>& client() const { return _client; }
  int connections() const { return _connections; }

 private:
  const Modules _modules;
  const Hooks _hooks;
  std::mutex _link_mutex;  // cut() may come from the device's or the host's threads
  brivane_firmware_api::EventLoopThread _device_loop{"device"};
  std::unique_ptr<MemoryLink> _link;
  std::shared_ptr<brivane_firmware_api::TransmissionSerial> _device;
  std::unique_ptr<brivane_firmware_api::JsonRestServer> _server;
  std::shared_ptr<brivane_firmware_api::RestClient> _client;
  int _connections = 0;
};

}  // namespace brivane_test
