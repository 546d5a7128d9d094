#pragma once
// The device side of the REST protocol: a server answering requests that arrive over a
// Transmission, with handlers grouped in modules.
//
//   auto module = std::make_shared<RestModule>("sim.sensor", "SensorModule");
//   module->route("get_battery", "/battery", "R", [](const HandlerArgs&) { return Json{{"v", 3900}}; });
//   module->route("get_bucket", "/mem/r/#index", "R", [](const HandlerArgs& a) { ... a.index("index") ... });
//   JsonRestServer server(transmission, nullptr, &loop);
//   auto registration = server.register_module(module);
//   server.start();   // from a plain thread; co_await server.async_start() from a coroutine
//
// A route pattern such as /storage/:name/#index has literal parts, text parameters (":") and
// index parameters ("#"). The first matching route wins: modules in registration order, the
// routes of one module in the alphabetical order of their handler names.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brivane_firmware_api/rest/device/event_loop.hpp"
#include "brivane_firmware_api/rest/rest.hpp"
#include "brivane_firmware_api/link/transmission.hpp"
#include "brivane_firmware_api/core/util.hpp"

namespace brivane_firmware_api {

class EventConsumerThread;

// ---- route parts -------------------------------------------------------------------------------

// A URI part taken by a parameter of a route.
class RoutePartMatch {
 public:
  RoutePartMatch(std::string name, std::string part) : _name(std::move(name)), _part(std::move(part)) {}
  virtual ~RoutePartMatch() = default;
  const std::string& name() const { return _name; }
  const std::string& part() const { return _part; }
  // A match is successful when the URI part is non-empty.
  explicit operator bool() const { return !_part.empty(); }
  // The parameter's value; InvalidValue when the part does not convert.
  virtual Json value() const = 0;
  bool operator==(const RoutePartMatch& other) const {
    return typeid(*this) == typeid(other) && _name == other._name && _part == other._part;
  }

 private:
  std::string _name;
  std::string _part;
};

class TextRoutePartMatch : public RoutePartMatch {
 public:
  using RoutePartMatch::RoutePartMatch;
  Json value() const override { return part(); }
};

class IndexRoutePartMatch : public RoutePartMatch {
 public:
  using RoutePartMatch::RoutePartMatch;
  // The part as a decimal whole number; "index must be positive" below 0.
  Json value() const override;
};

// A parameter of a route pattern (":name" or "#name").
struct RouteParameter {
  enum class Kind { text, index };
  Kind kind;
  std::string name;
  std::unique_ptr<RoutePartMatch> match(const std::string& part) const;
  bool operator==(const RouteParameter&) const = default;
};

using RoutePart = std::variant<std::string, RouteParameter>;

// Splits a pattern into its parts; InvalidValue("all uri parts must be non-empty").
std::vector<RoutePart> parse_route_pattern(std::string_view uri);

// Allowed methods: a text of CRUD letters ("CRUD", "r") or a list of methods.
class RouteMethods {
 public:
  RouteMethods(const char* crud_letters);  // NOLINT(google-explicit-constructor)
  RouteMethods(std::string_view crud_letters);  // NOLINT(google-explicit-constructor)
  RouteMethods(std::initializer_list<RequestMethod> methods);
  RouteMethods(std::set<RequestMethod> methods) : _methods(std::move(methods)) {}  // NOLINT
  const std::set<RequestMethod>& methods() const { return _methods; }

 private:
  std::set<RequestMethod> _methods;
};

// ---- handlers and routes -------------------------------------------------------------------------

// What a handler receives: the special parameters it declared, and every URI parameter.
struct HandlerArgs {
  const RequestDataSerializer* request = nullptr;  // when the handler takes "request"
  const Json* body = nullptr;                      // when the handler takes "body"
  std::vector<std::pair<std::string, Json>> params;

  // The value of a URI parameter; std::out_of_range when the route has none of that name.
  const Json& param(std::string_view name) const;
  std::string text(std::string_view name) const { return param(name).get<std::string>(); }
  std::int64_t index(std::string_view name) const { return param(name).get<std::int64_t>(); }
};

using SyncHandler = std::function<Json(const HandlerArgs&)>;
using AsyncHandler = std::function<Awaitable<Json>(HandlerArgs)>;

using RequestSerializerFactory =
    std::function<std::unique_ptr<RequestDataSerializer>(std::string uri, RequestMethod method, WireOrData body)>;
using ResponseSerializerFactory = std::function<std::unique_ptr<ResponseDataSerializer>(
    std::string uri, int status_code, std::optional<std::string> status_message, WireOrData response)>;

template <typename Serializer>
RequestSerializerFactory request_serializer_class() {
  return [](std::string uri, RequestMethod method, WireOrData body) -> std::unique_ptr<RequestDataSerializer> {
    return std::make_unique<Serializer>(std::move(uri), method, std::move(body));
  };
}
template <typename Serializer>
ResponseSerializerFactory response_serializer_class() {
  return [](std::string uri, int status_code, std::optional<std::string> message,
            WireOrData response) -> std::unique_ptr<ResponseDataSerializer> {
    return std::make_unique<Serializer>(std::move(uri), status_code, std::move(message), std::move(response));
  };
}

// Per-route choices; a serializer class left NotSet falls back to the server's default.
struct RouteSettings {
  bool takes_request = false;
  bool takes_body = true;
  std::variant<NotSetType, RequestSerializerFactory> request_data_serializer_class = NotSet;
  std::variant<NotSetType, ResponseSerializerFactory> response_data_serializer_class = NotSet;
};

struct RestServerRouteOptions {
  bool is_async = false;
  // A subset of "request" and "body", in that order.
  std::vector<std::string> special_parameters;
  std::variant<NotSetType, RequestSerializerFactory> request_data_serializer_class = NotSet;
  std::variant<NotSetType, ResponseSerializerFactory> response_data_serializer_class = NotSet;
};

struct RestServerRouteInfo {
  std::vector<RoutePart> parts;
  std::set<RequestMethod> allowed_methods;
  RestServerRouteOptions options;
  // The handler: exactly one of the two is set.
  SyncHandler sync_callable;
  AsyncHandler async_callable;
  // Module name and qualified name of the handler ("<>" when missing).
  std::string module_name = "<>";
  std::string qualified_name = "<>";
};

// A group of handlers.
class RestModule {
 public:
  // `module_name` and `class_name` name the handlers in log lines ("sim.sensor.SensorModule.get_battery").
  explicit RestModule(std::string module_name = "<>", std::string class_name = "");
  virtual ~RestModule() = default;

  // Registers handler `name` for the pattern and methods; InvalidValue for a bad pattern or letter.
  void route(std::string name, std::string_view uri, RouteMethods methods, SyncHandler handler,
             RouteSettings settings = {});
  void route_async(std::string name, std::string_view uri, RouteMethods methods, AsyncHandler handler,
                   RouteSettings settings = {});

  // One record per handler, in the alphabetical order of the handlers' names.
  std::vector<RestServerRouteInfo> get_routes() const;
  const std::string& module_name() const { return _module_name; }

 private:
  std::string _module_name;
  std::string _class_name;
  std::multimap<std::string, RestServerRouteInfo> _routes;
};

// ---- server ----------------------------------------------------------------------------------

class RestServer : public PinCoroutinesToLoopMixin {
 public:
  // What register_module gives: equal by the identity of the module.
  class ModuleRegistration {
   public:
    ModuleRegistration() = default;
    ModuleRegistration(RestServer* server, std::shared_ptr<RestModule> module)
        : _server(server), _module(std::move(module)) {}
    const std::shared_ptr<RestModule>& module() const { return _module; }
    void unregister() const;
    bool operator==(const ModuleRegistration& other) const { return _module == other._module; }

   private:
    RestServer* _server = nullptr;
    std::shared_ptr<RestModule> _module;
  };

  // Scoped use of a registration: gives the module, unregisters it on leaving.
  class ModuleScope {
   public:
    explicit ModuleScope(ModuleRegistration registration) : _registration(std::move(registration)) {}
    ~ModuleScope() { _registration.unregister(); }
    ModuleScope(const ModuleScope&) = delete;
    ModuleScope& operator=(const ModuleScope&) = delete;
    RestModule& module() const { return *_registration.module(); }

   private:
    ModuleRegistration _registration;
  };

  // `transmission` is required (std::invalid_argument otherwise); `loop` absent: the calling
  // thread's installed loop.
  RestServer(std::shared_ptr<Transmission> transmission, std::shared_ptr<PacketSerializer> packet_serializer,
             EventLoop* loop = nullptr);
  ~RestServer() override;
  RestServer(const RestServer&) = delete;
  RestServer& operator=(const RestServer&) = delete;

  // Pinned to the server's loop: blocking from a plain thread...
  void start();
  void stop();
  // ... awaitable from a coroutine on any loop.
  Awaitable<void> async_start();
  Awaitable<void> async_stop();

  // Scoped use from a plain thread: starts now, stops on leaving.
  class Scope {
   public:
    explicit Scope(RestServer& server) : _server(server) { _server.start(); }
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    RestServer& _server;
  };

  // "module instance already registered" (std::logic_error) for a module registered twice.
  ModuleRegistration register_module(std::shared_ptr<RestModule> module);
  void unregister_module(const RestModule& module);

  EventLoop& loop() const { return *_loop; }
  bool running() const { return _running; }
  bool accepting() const { return _accepting; }
  std::uint64_t request_counter() const { return _counter; }

 protected:
  EventLoop* _get_own_loop() override { return _loop; }
  // DEFAULT_REQUEST_CLASS and DEFAULT_RESPONSE_CLASS: the abstract bases, which cannot be built.
  virtual std::unique_ptr<RequestDataSerializer> _default_request(std::string uri, RequestMethod method,
                                                                  WireOrData body) const;
  virtual std::unique_ptr<ResponseDataSerializer> _default_response(std::string uri, int status_code,
                                                                    std::optional<std::string> status_message,
                                                                    WireOrData response) const;

 private:
  struct Response {
    int status_code = STATUS_CODE_OK;
    std::string status_message;
    Json data;
  };
  struct Route;

  Awaitable<void> _start();
  Awaitable<void> _stop();
  void _on_event(const Event& event);
  void _on_shutdown();
  Awaitable<void> _process(std::uint64_t number, Bytes packet);
  // The first matching route, or RequestError 404 "View not found".
  std::pair<RestServerRouteInfo, std::vector<std::unique_ptr<RoutePartMatch>>> _find_route(RequestMethod method,
                                                                                            const std::string& uri);
  void _send(const std::string& uri, const Response& response,
             const std::variant<NotSetType, ResponseSerializerFactory>& factory);

  std::shared_ptr<Transmission> _transmission;
  std::atomic<bool> _transmission_present{false};
  std::shared_ptr<PacketSerializer> _packet_serializer;
  EventLoop* _loop;
  bool _started = false;
  // Read from any thread, written on the loop.
  std::atomic<bool> _running{false};
  std::atomic<bool> _accepting{false};
  std::atomic<std::uint64_t> _counter{0};
  std::map<std::uint64_t, Task<void>> _requests;
  std::mutex _modules_mutex;
  std::vector<std::pair<std::shared_ptr<RestModule>, std::vector<RestServerRouteInfo>>> _modules;
  Future<void> _transmission_closed;
  std::unique_ptr<EventConsumerThread> _consumer;
};

// The JSON server: JSON data serializers, and raw transfer packets unless told otherwise.
class JsonRestServer : public RestServer {
 public:
  explicit JsonRestServer(std::shared_ptr<Transmission> transmission,
                          std::shared_ptr<PacketSerializer> packet_serializer = nullptr, EventLoop* loop = nullptr);

 protected:
  std::unique_ptr<RequestDataSerializer> _default_request(std::string uri, RequestMethod method,
                                                          WireOrData body) const override;
  std::unique_ptr<ResponseDataSerializer> _default_response(std::string uri, int status_code,
                                                            std::optional<std::string> status_message,
                                                            WireOrData response) const override;
};

}  // namespace brivane_firmware_api
