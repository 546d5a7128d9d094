#pragma once
// The REST client: turns read/update/create/delete calls into requests, sends them over a
// Transmission, matches each answer to its request by URI and applies a time-out.
//
// API in short:
//   auto client = std::make_shared<JsonRestClient>(transmission, serializer, {.request_timeout = 1});
//   RestClient::Scope scope(*client);             // start() now, stop() when leaving
//   Json battery = client->read("/battery")->response();
//   client->update("/time", {{"time", 0}})->wait();
//   co_await client->read("/x")->async_wait();    // from a coroutine on any Asio loop
// Every failure of a request ends as a status code on it (see RequestFuture::fulfill); the
// caller chooses between raising (wait(), response()) and reading the code.
//
// Dispatchers: AsyncDispatcher (default) works on its own event-loop thread and lets many
// threads share a client; LegacyDispatcher does the work in the waiting thread and answers
// consecutive GETs of one URI with one device request.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brivane_firmware_api/core/events.hpp"
#include "brivane_firmware_api/link/bucket_stream_router.hpp"
#include "brivane_firmware_api/link/packet.hpp"
#include "brivane_firmware_api/rest/rest.hpp"
#include "brivane_firmware_api/link/transmission.hpp"

namespace brivane_firmware_api {

class RequestFuture;

// What a dispatcher does for the client.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Starts the transmission (and with it the stack below), then the dispatcher's threads.
  virtual void start() = 0;
  // Ends every request, closes the transmission and joins the threads. Idempotent.
  virtual void stop() = 0;
  virtual void queue(std::shared_ptr<RequestFuture> future) = 0;
  // The transmission, or nullptr once it has shut down.
  virtual std::shared_ptr<Transmission> transmission() const = 0;
  virtual bool is_legacy() const { return false; }
  // Legacy only: handles one event in the calling thread; false when the link has ended.
  virtual bool process_event() { return false; }
};

// One request in flight: the client's implementation of Request::Future.
class RequestFuture : public Request::Future, public std::enable_shared_from_this<RequestFuture> {
 public:
  RequestFuture(std::shared_ptr<Dispatcher> dispatcher, Request& request);
  ~RequestFuture() override;

  // Attaches itself to the request and queues itself with the dispatcher (only once).
  void start();
  RequestResult wait() override;
  // "can only use await with async dispatcher" for the legacy kind.
  asio::awaitable<RequestResult> async_wait() override;
  // Status message: the standard message of the code, or "<code> <msg>" when `msg` is given.
  // Fulfilling twice is a programming error (std::logic_error).
  void fulfill(int status_code, Json response = nullptr, std::optional<std::string> msg = std::nullopt);

  bool done() const;
  RequestMethod method() const { return _method; }
  const std::string& uri() const { return _uri; }
  const std::shared_ptr<RequestDataSerializer>& request_serializer() const { return _request_serializer; }

 private:
  struct DoneCondition;
  bool _legacy;
  std::weak_ptr<Dispatcher> _dispatcher;  // weak: the dispatcher's loop owns the request tasks
  RequestMethod _method;
  std::string _uri;
  std::shared_ptr<RequestDataSerializer> _request_serializer;
  Request* _request;  // valid until started
  std::shared_ptr<DoneCondition> _condition;
  bool _started = false;
  bool _done = false;  // guarded by the condition's mutex
  RequestResult _result;
  std::function<void(RequestResult)> _done_callback;
};

struct RestClientOptions {
  std::optional<double> request_timeout;          // seconds; absent = DEFAULT_REQUEST_TIMEOUT
  std::optional<int> concurrent_requests_limit;   // absent = no limit; otherwise above 0
  bool use_async_dispatcher = true;
};

class AsyncDispatcher : public Dispatcher {
 public:
  AsyncDispatcher(std::shared_ptr<Transmission> transmission, std::shared_ptr<PacketSerializer> serializer,
                  double request_timeout, std::optional<int> concurrent_requests_limit);
  ~AsyncDispatcher() override;

  void start() override;
  void stop() override;
  void queue(std::shared_ptr<RequestFuture> future) override;
  std::shared_ptr<Transmission> transmission() const override;

  // For tests: how long stop() waits at each step (SHUTDOWN_TIMEOUT by default).
  void set_shutdown_timeout(double seconds) { _shutdown_timeout = seconds; }

 private:
  struct Impl;
  std::shared_ptr<Impl> _impl;  // shared with the worker thread, which may outlive the dispatcher
  double _shutdown_timeout = SHUTDOWN_TIMEOUT;
};

class LegacyDispatcher : public Dispatcher {
 public:
  static constexpr int TRANSMISSION_PRIORITY = 0;
  static constexpr int TIMEOUT_PRIORITY = 1;
  static constexpr int SHUTDOWN_PRIORITY = 5;
  static constexpr int SHUTDOWN_TIMEOUT_PRIORITY = 6;

  LegacyDispatcher(std::shared_ptr<Transmission> transmission, std::shared_ptr<PacketSerializer> serializer,
                   double request_timeout);
  ~LegacyDispatcher() override;

  void start() override;
  void stop() override;
  void queue(std::shared_ptr<RequestFuture> future) override;
  std::shared_ptr<Transmission> transmission() const override;
  bool is_legacy() const override { return true; }
  bool process_event() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

class RestClient {
 public:
  RestClient(std::shared_ptr<Transmission> transmission, std::shared_ptr<PacketSerializer> serializer,
             RestClientOptions options = {});
  virtual ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // Starts the dispatcher and the whole stack below it; errors propagate.
  RestClient& start();
  // Ends every request and closes the stack; idempotent. A stopped client is not restarted.
  // Never throws: what fails while stopping (a port that will not close) is logged, so that stop()
  // is safe in a destructor and in any scope guard.
  RestClient& stop() noexcept;

  std::shared_ptr<Request> read(std::string uri);
  std::shared_ptr<Request> update(std::string uri, Json value);
  std::shared_ptr<Request> create(std::string uri, Json value = nullptr);
  std::shared_ptr<Request> delete_(std::string uri);
  // A request of another class, already queued.
  template <typename RequestClass, typename... Args>
  std::shared_ptr<RequestClass> request(Args&&... args) {
    auto req = std::make_shared<RequestClass>(std::forward<Args>(args)...);
    queue(req);
    return req;
  }
  // Wraps the request in a new RequestFuture and hands it to the dispatcher.
  std::shared_ptr<Request> queue(std::shared_ptr<Request> request);

  // Waits for each request in order, raising the first request error met.
  const std::vector<std::shared_ptr<Request>>& wait(const std::vector<std::shared_ptr<Request>>& requests);
  std::vector<Json> wait_responses(const std::vector<std::shared_ptr<Request>>& requests);

  // The dispatcher's transmission (nullptr after the link has shut down).
  std::shared_ptr<Transmission> transmission() const { return _dispatcher->transmission(); }
  std::optional<int> concurrent_requests_limit() const { return _limit; }
  // The framing layer's live settings at the bottom of the stack (nullptr when there is none).
  TransmissionSettings* settings() const;

  // Set by the channel factories: the bucket-stream router in this client's stack.
  std::shared_ptr<PacketBucketStreamRouter> bucket_stream_router;
  // Set by the channel factories whose road carries every link packet in a radio frame of its
  // own, one request at a time, with no framing window below (the XBee road).
  bool one_packet_per_frame = false;

  // Scoped use: starts on construction, stops on destruction (without throwing, see stop()).
  class Scope {
   public:
    explicit Scope(RestClient& client) : _client(client) { _client.start(); }
    ~Scope() { _client.stop(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    RestClient& _client;
  };

 protected:
  // The DEFAULT_REQUEST_CLASS choice.
  virtual std::shared_ptr<Request> _new_request(RequestMethod method, std::string uri, Json value) const;

 private:
  std::shared_ptr<Transmission> _stack;  // kept for the client's life, whatever the dispatcher does
  std::shared_ptr<Dispatcher> _dispatcher;
  std::optional<int> _limit;
  bool _started = false;
  OneShotSemaphore _stop_once;
};

class JsonRestClient : public RestClient {
 public:
  using RestClient::RestClient;

 protected:
  std::shared_ptr<Request> _new_request(RequestMethod method, std::string uri, Json value) const override;
};

class RawRestClient : public RestClient {
 public:
  using RestClient::RestClient;

 protected:
  std::shared_ptr<Request> _new_request(RequestMethod method, std::string uri, Json value) const override;
};

}  // namespace brivane_firmware_api
