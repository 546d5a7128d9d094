/*
 * Wraps an httplib server, plain or TLS, so that handlers work on copied plain structs. One
 * catch-all handler turns an incoming GET, POST, PUT or DELETE into an HttpRequest; _dispatch then
 * records it, picks the first matching route and runs its handler. Routes, the request log and the
 * stopping flag share _mutex, which is not held while a handler runs. start() must come before
 * base_url() gives a usable address, and stop() wakes stalled handlers before it joins the
 * listener thread.
 */
#include "sim/http/http_server.hpp"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <stdexcept>
#include <thread>

#include "brivane_firmware_api/core/log.hpp"
#include "sim/http/certificate.hpp"

namespace sim {

namespace {

// Sizes are compared first because std::equal reads b for the whole length of a. The unsigned char
// parameters keep bytes above 127 from reaching std::tolower as negative values, which is
// undefined.
bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::unique_ptr<httplib::Server> make_tls_server(const TestCertificate& cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(cert.certificate_pem().data(),
                                                               static_cast<int>(cert.certificate_pem().size())),
                                               &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(cert.private_key_pem().data(),
                                                               static_cast<int>(cert.private_key_pem().size())),
                                               &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), &X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                       &EVP_PKEY_free);
  if (!x || !k) throw std::runtime_error("the test certificate cannot be read back");
  // The server's TLS context takes its own references.
  auto server = std::make_unique<httplib::SSLServer>(x.get(), k.get());
  if (!server->is_valid()) throw std::runtime_error("the TLS server cannot use the test certificate");
  return server;
}

}  // namespace

// With a repeated header, the first one in the list wins.
std::optional<std::string> HttpRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> HttpRequest::param(const std::string& name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return std::nullopt;
}

HttpReply HttpReply::json(const nlohmann::json& value, int status) {
  HttpReply r;
  r.status = status;
  r.body = value.dump();
  return r;
}

HttpReply HttpReply::text(std::string body, int status, std::string content_type) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

struct HttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<bool> ended{false};
};

HttpServer::HttpServer(const TestCertificate* certificate) : _impl(std::make_unique<Impl>()), _tls(certificate != nullptr) {
  _impl->server = certificate != nullptr ? make_tls_server(*certificate) : std::make_unique<httplib::Server>();
  auto handler = [this](const httplib::Request& in, httplib::Response& out) {
    HttpRequest req;
    req.method = in.method;
    req.path = in.path;
    req.target = in.target;
    for (const auto& [k, v] : in.params) req.params.emplace_back(k, v);
    for (const auto& [k, v] : in.headers) req.headers.emplace_back(k, v);
    req.body = in.body;
    HttpReply reply = _dispatch(req);
    out.status = reply.status;
    for (const auto& [k, v] : reply.headers) out.set_header(k, v);
    out.set_content(reply.body, reply.content_type);
  };
  _impl->server->Get(".*", handler);
  _impl->server->Post(".*", handler);
  _impl->server->Put(".*", handler);
  _impl->server->Delete(".*", handler);
  _impl->server->set_keep_alive_max_count(1);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::route(const std::string& method, const std::string& path_pattern, HttpHandler handler) {
  std::lock_guard lock(_mutex);
  _routes.push_back(Route{method, std::regex(path_pattern), std::move(handler)});
}

// The handler is copied under the lock and called after it is released, since a handler may call
// stall(), which locks the same mutex.
HttpReply HttpServer::_dispatch(HttpRequest& request) {
  HttpHandler handler;
  {
    std::lock_guard lock(_mutex);
    for (const Route& r : _routes) {
      std::smatch m;
      if (r.method == request.method && std::regex_match(request.path, m, r.pattern)) {
        // Group 0 is the whole match, so captures start at 1. An optional group that took no part
        // gives an empty string, as "/upload" does against "/upload(/preview)?".
        for (std::size_t i = 1; i < m.size(); ++i) request.captures.push_back(m[i].str());
        handler = r.handler;
        break;
      }
    }
    // Logged before the handler runs and also when no route matched, so a test sees stalled and
    // 404 requests too.
    _requests.push_back(request);
  }
  if (!handler) return HttpReply::json({{"detail", "Not found."}}, 404);
  try {
    return handler(request);
  } catch (const std::exception& e) {
    brivane_firmware_api::get_logger("sim.http").error("fake server handler failed: {}", e.what());
    return HttpReply::json({{"detail", "Internal error."}}, 500);
  }
}

void HttpServer::start() {
  _port = _impl->server->bind_to_any_port("127.0.0.1");
  if (_port <= 0) throw std::runtime_error("the fake HTTP server cannot bind 127.0.0.1");
  Impl* impl = _impl.get();
  _impl->thread = std::thread([impl] {
    // An exception leaving a thread's function would terminate the process.
    try {
      impl->server->listen_after_bind();
    } catch (const std::exception& e) {
      brivane_firmware_api::get_logger("sim.http").error("fake server stopped: {}", e.what());
    }
    // Lets start() give up waiting when listening ended before is_running() was seen true.
    impl->ended = true;
  });
  // The listener's stop only acts once it runs; from here on stop() always ends it.
  while (!_impl->server->is_running() && !_impl->ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flag is set under the mutex so that a stall() between its check and its wait cannot miss the
// wake-up. Stalled handlers are woken before the join, as the listener finishes only once its
// workers have. A second call, or one without start(), finds no joinable thread and does nothing
// more.
void HttpServer::stop() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _stopped_cv.notify_all();
  if (_impl->thread.joinable()) {
    _impl->server->stop();
    _impl->thread.join();
  }
}

std::string HttpServer::base_url() const {
  return (_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(_port);
}

// The wait releases _mutex, so other requests are still dispatched meanwhile. After stop() the
// predicate already holds and the call returns at once.
void HttpServer::stall(std::chrono::milliseconds limit) {
  std::unique_lock lock(_mutex);
  _stopped_cv.wait_for(lock, limit, [this] { return _stopping; });
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(_mutex);
  return _requests;
}

void HttpServer::clear_requests() {
  std::lock_guard lock(_mutex);
  _requests.clear();
}

}  // namespace sim
