#pragma once
// A small HTTP(S) server on 127.0.0.1 for fake web services in tests and the demo. Handlers see
// plain structs, so users never include the HTTP library's header.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

class TestCertificate;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // the path with its query as sent
  std::vector<std::pair<std::string, std::string>> params;  // decoded query parameters
  HttpHeaders headers;
  std::string body;
  std::vector<std::string> captures;  // groups of the route's pattern

  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
  std::optional<std::string> param(const std::string& name) const;
};

struct HttpReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  HttpHeaders headers;

  static HttpReply json(const nlohmann::json& value, int status = 200);
  static HttpReply text(std::string body, int status = 200, std::string content_type = "text/plain");
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

class HttpServer {
 public:
  // With a certificate it speaks https with it, without one plain http.
  explicit HttpServer(const TestCertificate* certificate = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes are tried in the order added; the pattern must match the whole path. Unrouted
  // requests get 404 with a JSON body. A handler that throws gives 500.
  void route(const std::string& method, const std::string& path_pattern, HttpHandler handler);

  // Binds a free port on 127.0.0.1 and serves on a thread of its own until stop().
  void start();
  // Ends the listener, wakes stalled handlers and waits for the serving thread. Idempotent.
  void stop();

  int port() const { return _port; }
  // "https://127.0.0.1:PORT" (or http).
  std::string base_url() const;

  // For handlers that play a server that does not answer: waits `limit` or until stop().
  void stall(std::chrono::milliseconds limit);

  // Every request that reached the server, in order of arrival.
  std::vector<HttpRequest> requests() const;
  void clear_requests();

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    HttpHandler handler;
  };
  struct Impl;

  HttpReply _dispatch(HttpRequest& request);

  std::unique_ptr<Impl> _impl;
  bool _tls;
  int _port = 0;
  mutable std::mutex _mutex;
  std::condition_variable _stopped_cv;
  bool _stopping = false;
  std::vector<Route> _routes;
  std::vector<HttpRequest> _requests;
};

}  // namespace sim
