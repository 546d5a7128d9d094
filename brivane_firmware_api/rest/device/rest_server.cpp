#include "brivane_firmware_api/rest/device/rest_server.hpp"

#include <asio/io_context.hpp>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "brivane_firmware_api/core/events.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"

namespace brivane_firmware_api {

namespace {

Logger& rest_log() {
  static Logger& log = get_logger("brivane.device.rest");
  return log;
}

bool is_parameter_name(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; });
}

// One leading "/" dropped, the rest split at "/"; empty parts are kept.
std::vector<std::string> split_uri(std::string_view uri) {
  if (!uri.empty() && uri.front() == '/') uri.remove_prefix(1);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = uri.find('/', start);
    if (slash == std::string_view::npos) {
      parts.emplace_back(uri.substr(start));
      break;
    }
    parts.emplace_back(uri.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// The quoted form of a value as the log lines show it: 'text', a number unchanged, None.
std::string repr(const std::optional<std::string>& text) { return text ? fmt::format("'{}'", *text) : "None"; }
std::string repr(const std::optional<int>& number) { return number ? std::to_string(*number) : "None"; }

// An error raised by a handler without a status code answers with the code its class stands for
// (NotFoundError -> 404); only the classes without one of their own fall back to 500.
int status_code_of(const RequestError& error) {
  if (error.status_code()) return *error.status_code();
  if (dynamic_cast<const NotFoundError*>(&error) != nullptr) return STATUS_CODE_NOTFOUND;
  if (dynamic_cast<const BadRequestError*>(&error) != nullptr) return STATUS_CODE_BADREQ;
  if (dynamic_cast<const TimeoutError*>(&error) != nullptr) return STATUS_CODE_GATEWAYTO;
  if (dynamic_cast<const UnavailableError*>(&error) != nullptr) return STATUS_CODE_UNAVAILABLE;
  if (dynamic_cast<const BadGatewayError*>(&error) != nullptr) return STATUS_CODE_BADGATE;
  return STATUS_CODE_INTERR;
}

}  // namespace

// ---- route parts -------------------------------------------------------------------------------

Json IndexRoutePartMatch::value() const {
  const std::string& text = part();
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number, 10);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw InvalidValue(fmt::format("invalid index '{}'", text));
  }
  if (number < 0) throw InvalidValue("index must be positive");
  return number;
}

std::unique_ptr<RoutePartMatch> RouteParameter::match(const std::string& part) const {
  if (kind == Kind::index) return std::make_unique<IndexRoutePartMatch>(name, part);
  return std::make_unique<TextRoutePartMatch>(name, part);
}

std::vector<RoutePart> parse_route_pattern(std::string_view uri) {
  std::vector<RoutePart> parts;
  for (auto& part : split_uri(uri)) {
    if (part.empty()) throw InvalidValue("all uri parts must be non-empty");
    std::string_view rest = std::string_view(part).substr(1);
    if ((part.front() == ':' || part.front() == '#') && is_parameter_name(rest)) {
      parts.emplace_back(RouteParameter{part.front() == ':' ? RouteParameter::Kind::text : RouteParameter::Kind::index,
                                        std::string(rest)});
    } else {
      parts.emplace_back(std::move(part));
    }
  }
  return parts;
}

RouteMethods::RouteMethods(const char* crud_letters) : RouteMethods(std::string_view(crud_letters)) {}

RouteMethods::RouteMethods(std::string_view crud_letters) {
  for (char c : crud_letters) _methods.insert(from_method_char(c));
}

RouteMethods::RouteMethods(std::initializer_list<RequestMethod> methods) : _methods(methods) {}

const Json& HandlerArgs::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  throw std::out_of_range(fmt::format("no URI parameter '{}'", name));
}

// ---- modules ---------------------------------------------------------------------------------

RestModule::RestModule(std::string module_name, std::string class_name)
    : _module_name(module_name.empty() ? "<>" : std::move(module_name)), _class_name(std::move(class_name)) {}

namespace {

RestServerRouteInfo make_route(const std::string& module_name, const std::string& class_name, const std::string& name,
                               std::string_view uri, const RouteMethods& methods, const RouteSettings& settings) {
  RestServerRouteInfo info;
  info.parts = parse_route_pattern(uri);
  info.allowed_methods = methods.methods();
  if (settings.takes_request) info.options.special_parameters.emplace_back("request");
  if (settings.takes_body) info.options.special_parameters.emplace_back("body");
  info.options.request_data_serializer_class = settings.request_data_serializer_class;
  info.options.response_data_serializer_class = settings.response_data_serializer_class;
  info.module_name = module_name;
  info.qualified_name = name.empty() ? "<>" : (class_name.empty() ? name : class_name + "." + name);
  return info;
}

}  // namespace

void RestModule::route(std::string name, std::string_view uri, RouteMethods methods, SyncHandler handler,
                       RouteSettings settings) {
  RestServerRouteInfo info = make_route(_module_name, _class_name, name, uri, methods, settings);
  info.sync_callable = std::move(handler);
  _routes.emplace(std::move(name), std::move(info));
}

void RestModule::route_async(std::string name, std::string_view uri, RouteMethods methods, AsyncHandler handler,
                             RouteSettings settings) {
  RestServerRouteInfo info = make_route(_module_name, _class_name, name, uri, methods, settings);
  info.options.is_async = true;
  info.async_callable = std::move(handler);
  _routes.emplace(std::move(name), std::move(info));
}

std::vector<RestServerRouteInfo> RestModule::get_routes() const {
  std::vector<RestServerRouteInfo> routes;
  for (const auto& [name, info] : _routes) routes.push_back(info);
  return routes;
}

// ---- server ----------------------------------------------------------------------------------

void RestServer::ModuleRegistration::unregister() const {
  if (_server != nullptr && _module) _server->unregister_module(*_module);
}

RestServer::RestServer(std::shared_ptr<Transmission> transmission, std::shared_ptr<PacketSerializer> packet_serializer,
                       EventLoop* loop)
    : _transmission(std::move(transmission)),
      _packet_serializer(std::move(packet_serializer)),
      _loop(loop != nullptr ? loop : installed_loop()) {
  if (!_transmission) throw std::invalid_argument("RestServer needs a transmission");
  if (!_packet_serializer) throw std::invalid_argument("RestServer needs a packet serializer");
  if (_loop == nullptr) throw std::logic_error("object must define an event loop!");
  _transmission_closed = Future<void>(*_loop);
}

RestServer::~RestServer() {
  try {
    if (_started && _transmission_present && !_loop->stopped() && !is_running_in(*_loop) && running_loop() == nullptr) {
      stop();
    }
  } catch (...) {
    log_exception(rest_log(), LogLevel::error, "Stopping the RestServer failed");
  }
  // Whatever happened above, no thread of ours outlives the server.
  if (_consumer) {
    _transmission->close();
    _consumer->join();
  }
  // Callbacks that refer to this server may still be queued on the loop: let them run first.
  try {
    if (!_loop->stopped() && !is_running_in(*_loop) && running_loop() == nullptr) {
      detail::run_blocking_on(*_loop, []() -> Awaitable<void> { co_return; });
    }
  } catch (...) {
    log_exception(rest_log(), LogLevel::error, "Flushing the RestServer's loop failed");
  }
}

RestServer::Scope::~Scope() {
  try {
    _server.stop();
  } catch (...) {
    log_exception(rest_log(), LogLevel::error, "Stopping the RestServer failed");
  }
}

void RestServer::start() {
  _intercept_blocking<void>("RestServer.start", [this] { return _start(); });
}

void RestServer::stop() {
  _intercept_blocking<void>("RestServer.stop", [this] { return _stop(); });
  if (_consumer) _consumer->join();
}

Awaitable<void> RestServer::async_start() {
  return _intercept<void>("RestServer.start", [this] { return _start(); });
}

Awaitable<void> RestServer::async_stop() {
  return _intercept<void>("RestServer.stop", [this] { return _stop(); });
}

RestServer::ModuleRegistration RestServer::register_module(std::shared_ptr<RestModule> module) {
  std::lock_guard lock(_modules_mutex);
  for (const auto& [known, routes] : _modules) {
    if (known == module) throw std::logic_error("module instance already registered");
  }
  _modules.emplace_back(module, module->get_routes());
  return ModuleRegistration(this, module);
}

void RestServer::unregister_module(const RestModule& module) {
  std::lock_guard lock(_modules_mutex);
  std::erase_if(_modules, [&](const auto& entry) { return entry.first.get() == &module; });
}

std::unique_ptr<RequestDataSerializer> RestServer::_default_request(std::string, RequestMethod, WireOrData) const {
  throw std::logic_error("the abstract RequestDataSerializer cannot be built; choose a data serializer class");
}

std::unique_ptr<ResponseDataSerializer> RestServer::_default_response(std::string, int, std::optional<std::string>,
                                                                      WireOrData) const {
  throw std::logic_error("the abstract ResponseDataSerializer cannot be built; choose a data serializer class");
}

Awaitable<void> RestServer::_start() {
  if (_started) throw std::logic_error("only once");
  _started = true;
  _transmission->start();
  _transmission_present = true;
  EventLoop* loop = _loop;
  _consumer = std::make_unique<EventConsumerThread>(
      *_transmission, [this, loop](const Event& event) { call_soon_threadsafe(*loop, [this, event] { _on_event(event); }); },
      nullptr, [this, loop] { call_soon_threadsafe(*loop, [this] { _on_shutdown(); }); });
  _consumer->start();
  _running = true;
  _accepting = true;
  rest_log().info("RestServer started");
  co_return;
}

Awaitable<void> RestServer::_stop() {
  auto& log = rest_log();
  log.info("Shutting down RestServer ...");
  _running = false;
  while (!_requests.empty()) {
    log.debug("Trying to cancel {} requests that are being processed", _requests.size());
    std::vector<Task<void>> batch;
    for (auto& [number, task] : _requests) {
      batch.push_back(task);
      task.cancel();
    }
    for (auto& task : batch) {
      try {
        auto ending = task.wait();
        co_await std::move(ending);
      } catch (...) {
        // Collected, not raised: the task's own log line tells what happened.
        log_exception(rest_log(), LogLevel::debug, "A request task ended with an error while stopping");
      }
    }
    // The done callbacks that drop them from the map are still queued behind us.
    std::erase_if(_requests, [](const auto& entry) { return entry.second.done(); });
    _accepting = false;
  }
  log.info("Shutting down transmission ...");
  if (_transmission_present) _transmission->close();
  if (_consumer) {
    auto closing = _transmission_closed.wait();
    co_await std::move(closing);
  }
  log.info("RestServer stopped");
}

void RestServer::_on_event(const Event& event) {
  auto& log = rest_log();
  if (!_transmission_present) return;
  if (event.meta == Transmission::META_INCOMING) {
    if (!_accepting) {
      log.info("Discarding incoming packet while shutting down.");
      return;
    }
    std::uint64_t number = _counter;
    log.debug("Starting request {}", number);
    Task<void> task = create_task(*_loop, _process(number, event.data));
    _requests[number] = task;
    ++_counter;
    task.add_done_callback([this, number, state = task.state()] {
      _requests.erase(number);
      if (state->cancelled()) {
        rest_log().debug("Request {} cancelled", number);
      } else if (state->exception()) {
        log_exception(rest_log(), LogLevel::debug, fmt::format("Request {} failed with exception", number),
                      state->exception());
      } else {
        rest_log().debug("Request {} finished", number);
      }
    });
    return;
  }
  if (event.meta.rfind(Transmission::META_ERROR, 0) == 0) {
    try {
      DecodedResponse decoded = _packet_serializer->deserialize_response(event.data);
      std::string reason = transmission_error_status(event.meta).second;
      log.logf(event.meta == Transmission::META_ERROR_CLOSE ? LogLevel::info : LogLevel::warning,
               "Sending response for \"{}\" failed: {}", decoded.uri, reason);
    } catch (const InvalidValue&) {
      log.warning("Buffer decoding error: {}", exception_to_oneliner(std::current_exception()));
    }
  }
}

void RestServer::_on_shutdown() {
  rest_log().debug("Transmission shutdown");
  _transmission_present = false;
  _running = false;
  if (!_transmission_closed.done()) _transmission_closed.set_result();
}

std::pair<RestServerRouteInfo, std::vector<std::unique_ptr<RoutePartMatch>>> RestServer::_find_route(
    RequestMethod method, const std::string& uri) {
  std::vector<std::string> parts = split_uri(uri);
  std::lock_guard lock(_modules_mutex);
  for (const auto& [module, routes] : _modules) {
    for (const auto& route : routes) {
      if (!route.allowed_methods.contains(method)) continue;
      if (route.parts.size() != parts.size()) continue;
      std::vector<std::unique_ptr<RoutePartMatch>> matches;
      bool matched = true;
      for (std::size_t i = 0; i < parts.size() && matched; ++i) {
        if (const auto* literal = std::get_if<std::string>(&route.parts[i])) {
          matched = *literal == parts[i];
        } else {
          auto match = std::get<RouteParameter>(route.parts[i]).match(parts[i]);
          matched = static_cast<bool>(*match);
          matches.push_back(std::move(match));
        }
      }
      if (matched) return {route, std::move(matches)};
    }
  }
  throw RequestError(RequestErrorInfo{"View not found", method, uri, STATUS_CODE_NOTFOUND, std::nullopt});
}

void RestServer::_send(const std::string& uri, const Response& response,
                       const std::variant<NotSetType, ResponseSerializerFactory>& factory) {
  try {
    std::optional<std::string> message;
    if (!response.status_message.empty()) message = response.status_message;
    std::unique_ptr<ResponseDataSerializer> serializer;
    if (const auto* chosen = std::get_if<ResponseSerializerFactory>(&factory)) {
      serializer = (*chosen)(uri, response.status_code, message, WireOrData::data(response.data));
    } else {
      serializer = _default_response(uri, response.status_code, message, WireOrData::data(response.data));
    }
    Bytes packet = _packet_serializer->serialize_response(*serializer);
    _transmission->push(packet);
  } catch (...) {
    log_exception(rest_log(), LogLevel::warning, fmt::format("Response for \"{}\" could not be sent", uri));
  }
}

Awaitable<void> RestServer::_process(std::uint64_t number, Bytes packet) {
  (void)number;
  auto& log = rest_log();
  std::string name = "Request";
  std::optional<std::string> uri;
  std::optional<Response> response;
  std::variant<NotSetType, ResponseSerializerFactory> response_factory = NotSet;
  std::exception_ptr error;
  bool parsing = true;
  bool shutting_down = false;
  RestServerRouteInfo route;
  std::vector<std::unique_ptr<RoutePartMatch>> matches;
  std::unique_ptr<RequestDataSerializer> request;
  Json body;

  // Decoding, routing and the body.
  try {
    DecodedRequest decoded = _packet_serializer->deserialize_request(packet);
    uri = decoded.uri;
    name = fmt::format("Request {} {}", to_string(decoded.method), decoded.uri);
    log.debug("Got request {} {} ", to_string(decoded.method), decoded.uri);
    if (!_running) {
      response = Response{STATUS_CODE_BADGATE, "Server is shutting down", nullptr};
      shutting_down = true;
    } else {
      auto found = _find_route(decoded.method, decoded.uri);
      route = std::move(found.first);
      matches = std::move(found.second);
      log.debug("Matched view {}.{}", route.module_name, route.qualified_name);
      response_factory = route.options.response_data_serializer_class;
      if (const auto* chosen = std::get_if<RequestSerializerFactory>(&route.options.request_data_serializer_class)) {
        request = (*chosen)(decoded.uri, decoded.method, WireOrData::wire(std::move(decoded.body)));
      } else {
        request = _default_request(decoded.uri, decoded.method, WireOrData::wire(std::move(decoded.body)));
      }
      body = request->body();
    }
  } catch (...) {
    error = std::current_exception();
  }

  // The handler.
  if (!error && !shutting_down) {
    parsing = false;
    try {
      HandlerArgs args;
      for (const auto& special : route.options.special_parameters) {
        if (special == "request") args.request = request.get();
        if (special == "body") args.body = &body;
      }
      for (const auto& match : matches) args.params.emplace_back(match->name(), match->value());
      Json result;
      if (route.async_callable) {
        auto handling = route.async_callable(std::move(args));
        result = co_await std::move(handling);
      } else {
        result = route.sync_callable(args);
      }
      response = Response{STATUS_CODE_OK, "", std::move(result)};
    } catch (...) {
      error = std::current_exception();
    }
  }

  std::exception_ptr raise;
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const RequestError& e) {
      log.info("Processing {} failed: status_code={} message={}", name, repr(e.status_code()),
               repr(e.status_message()));
      if (uri) {
        int code = status_code_of(e);
        std::string message = e.status_message().value_or(status_code_message(code).value_or("<unknown>"));
        response = Response{code, message, nullptr};
      }
    } catch (const InvalidValue&) {
      std::string oneliner = exception_to_oneliner(error);
      if (parsing) {
        log.info("Parsing {} failed: {}", name, oneliner);
      } else {
        log.warning("Processing {} failed: {}", name, oneliner);
      }
      if (uri) response = Response{STATUS_CODE_BADREQ, "Bad request: " + oneliner, nullptr};
    } catch (...) {
      if (is_cancellation(error)) {
        log.info("Processing {} cancelled", name);
        if (uri) response = Response{STATUS_CODE_BADGATE, "Cancelled", nullptr};
        raise = std::make_exception_ptr(CancelledError());
      } else {
        log_exception(log, LogLevel::error, fmt::format("Processing {} failed", name), error);
        if (uri) response = Response{STATUS_CODE_INTERR, "Internal Error: " + exception_to_oneliner(error), nullptr};
        raise = error;
      }
    }
  }

  if (response && uri && _transmission_present) _send(*uri, *response, response_factory);
  if (raise) std::rethrow_exception(raise);
}

// ---- JSON server ------------------------------------------------------------------------------

JsonRestServer::JsonRestServer(std::shared_ptr<Transmission> transmission,
                               std::shared_ptr<PacketSerializer> packet_serializer, EventLoop* loop)
    : RestServer(std::move(transmission),
                 packet_serializer ? std::move(packet_serializer)
                                   : std::make_shared<PacketRawTransferRequestSerializer>(),
                 loop) {}

std::unique_ptr<RequestDataSerializer> JsonRestServer::_default_request(std::string uri, RequestMethod method,
                                                                        WireOrData body) const {
  return std::make_unique<JsonRequestDataSerializer>(std::move(uri), method, std::move(body));
}

std::unique_ptr<ResponseDataSerializer> JsonRestServer::_default_response(std::string uri, int status_code,
                                                                          std::optional<std::string> status_message,
                                                                          WireOrData response) const {
  return std::make_unique<JsonResponseDataSerializer>(std::move(uri), status_code, std::move(status_message),
                                                      std::move(response));
}

}  // namespace brivane_firmware_api
