/*
 * Sends REST requests over a link and matches each incoming answer to its request by URI, so at
 * most one request per URI is outstanding at a time in either dispatcher. A request gets a future,
 * the future is queued with the dispatcher, and the dispatcher serializes and pushes the packet,
 * then fulfils the future exactly once with an answer, an error or a time-out. The async
 * dispatcher does this in coroutines on a private loop thread; the legacy one has no such thread,
 * and its events are handled by whoever waits on a request or stops it. A client is started once,
 * before requests are queued, and stopping it ends the link and the threads.
 */
#include "brivane_firmware_api/rest/rest_client.hpp"

#include <chrono>
#include <cstdio>
#include <future>
#include <queue>
#include <stdexcept>
#include <thread>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/core/worker_thread.hpp"

namespace brivane_firmware_api {

namespace {

Logger& rest_log() { return get_logger("brivane.device.rest"); }

// Stopping goes on past a link whose close fails: what is left to do waits for threads that use
// the dispatcher. The failure is logged.
void close_quietly(Transmission& link) {
  try {
    link.close();
  } catch (...) {
    log_exception(rest_log(), LogLevel::error, "Closing the transmission failed");
  }
}

// Used by the futures, which hold the dispatcher weakly and so have no link to ask for a cause
// once it is gone. Where a link is at hand, closed_reason() gives the fuller text.
constexpr const char* CLOSED_REASON = TRANSMISSION_CLOSED_REASON;

// The explicit cast is needed because a floating-point duration does not convert implicitly to the
// clock's integer ticks. Fractions survive down to one tick: 1.5 becomes 1500 ms.
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// The reason given to a request that ends with the link: the link's failure when it failed
// ("Transmission is closed: Serial port /dev/ttyACM0 failed: Input/output error").
std::string closed_reason(const Transmission& link) {
  return transmission_error_status(Transmission::META_ERROR_CLOSE, link.close_cause()).second;
}

// A request that gets no answer while an answer that could not be decoded arrived is not a
// plain time-out: the line answers, but not in a form we understand.
constexpr const char* UNDECODABLE_REASON = "Undecodable answer";

// Remembers the latest decoding failure so that a later time-out can be explained by it. The async
// dispatcher counts failures and compares for a change; the legacy one stores an arrival position
// and compares for "later than the send". The two uses of `count` must not be mixed in one object.
struct UndecodableAnswers {
  std::uint64_t count = 0;  // a counter, or the arrival number of the last one
  std::string last;
  void seen(const std::string& error) {
    ++count;
    last = error;
  }
  void seen(const std::string& error, std::uint64_t arrival) {
    count = arrival;
    last = error;
  }
  std::string reason() const { return fmt::format("{}: {}", UNDECODABLE_REASON, last); }
};

// rfind with start position 0 can match only at the beginning, so this is a prefix test: a meta
// that contains the error text further on does not count.
bool is_error_meta(const std::string& meta) { return meta.rfind(Transmission::META_ERROR, 0) == 0; }

}  // namespace

// =============================================================================================
// RequestFuture

struct RequestFuture::DoneCondition {
  std::mutex mutex;
  std::condition_variable cv;
};

// Copies out of the request what sending needs, the URI, method and serializer, so the dispatcher
// never touches the request itself. The plain pointer to it is used just until start().
RequestFuture::RequestFuture(std::shared_ptr<Dispatcher> dispatcher, Request& request)
    : _legacy(dispatcher->is_legacy()),
      _dispatcher(dispatcher),
      _method(request.method()),
      _uri(request.uri()),
      _request_serializer(request.request_serializer()),
      _request(&request) {}

RequestFuture::~RequestFuture() = default;

// Ties the future to its request and hands it to the dispatcher; a second call throws. The future
// is attached and its condition chosen before queue(), because queue() may fulfil it on the spot,
// for instance when the link is already closed, and fulfill() locks that condition.
void RequestFuture::start() {
  if (_started) throw std::logic_error("request future already started");
  _started = true;
  _request->set_future(shared_from_this());
  _request = nullptr;
  // Every thread that starts requests has one condition, shared by all its requests.
  thread_local std::shared_ptr<DoneCondition> thread_condition = std::make_shared<DoneCondition>();
  _condition = _legacy ? std::make_shared<DoneCondition>() : thread_condition;
  auto dispatcher = _dispatcher.lock();
  if (!dispatcher) {
    fulfill(STATUS_CODE_BADGATE, nullptr, CLOSED_REASON);
    return;
  }
  dispatcher->queue(shared_from_this());
}

bool RequestFuture::done() const {
  std::lock_guard lock(_condition->mutex);
  return _done;
}

// With the legacy dispatcher the waiting thread does the work itself: it handles queued events,
// possibly for other requests, until its own is done. With the async dispatcher it sleeps until
// the loop thread fulfils the future.
RequestResult RequestFuture::wait() {
  if (_legacy) {
    while (!done()) {
      auto dispatcher = _dispatcher.lock();
      bool alive = dispatcher && dispatcher->process_event();
      // A link that has ended fulfils every request it holds; this one can only be left over
      // when it raced with the shutdown.
      if (!alive && !done()) {
        try {
          fulfill(STATUS_CODE_BADGATE, nullptr, CLOSED_REASON);
        } catch (const std::logic_error& e) {
          // Another waiting thread fulfilled it in the meantime.
          rest_log().debug("request {} {} was fulfilled meanwhile: {}", to_string(_method), _uri, e.what());
        }
      }
    }
    std::lock_guard lock(_condition->mutex);
    return _result;
  }
  std::unique_lock lock(_condition->mutex);
  // The predicate is essential: other requests share this condition variable, and the future may
  // have been fulfilled before the wait began, in which case no further notification comes.
  _condition->cv.wait(lock, [&] { return _done; });
  return _result;
}

// Coroutine form of wait(), for the async dispatcher only: under the legacy one events are handled
// by a blocking caller, so a suspended coroutine would have nobody to fulfil it.
asio::awaitable<RequestResult> RequestFuture::async_wait() {
  if (_legacy) throw std::logic_error("can only use await with async dispatcher");
  // `keep` holds this future for the whole wait. The initiation captures a plain pointer: g++ 12
  // may destroy the temporaries of a co_await expression twice, which an owning capture would
  // turn into a double release.
  auto keep = shared_from_this();
  RequestFuture* self = keep.get();
  // The completion is handed to the awaiting coroutine's own executor; the wait is not
  // cancellable, so cancelling the awaiting task cannot lose the answer.
  RequestResult outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(RequestResult)>(
      [self](auto handler) {
        using Handler = decltype(handler);
        // The handler can only be moved, while the callback is kept in a std::function, which
        // needs a copyable target; sharing the handler bridges the two.
        auto shared_handler = std::make_shared<Handler>(std::move(handler));
        auto complete = [shared_handler](RequestResult result) {
          auto executor = asio::get_associated_executor(*shared_handler);
          asio::post(executor, [shared_handler, result = std::move(result)]() mutable {
            (*shared_handler)(std::move(result));
          });
        };
        // The done flag is tested and the callback stored under one lock, the same that fulfill()
        // takes. Either the result is there already and is delivered at once, or fulfill() is sure
        // to find the callback; no answer can slip between the two.
        std::unique_lock lock(self->_condition->mutex);
        if (self->_done) {
          RequestResult result = self->_result;
          lock.unlock();
          complete(std::move(result));
          return;
        }
        self->_done_callback = std::move(complete);
      },
      asio::use_awaitable);
  co_return outcome;
}

// The single place where a future gets its result. With `msg` the status message is built from
// code and text, so 504 and "Timeout" give "504 Timeout"; without it the standard message is used,
// empty for a code that has none. A second call throws std::logic_error, which wait() relies on
// when two threads race to end a request.
void RequestFuture::fulfill(int status_code, Json response, std::optional<std::string> msg) {
  std::string status_message =
      msg ? fmt::format("{} {}", status_code, *msg) : status_code_message(status_code).value_or("");
  if (status_code != STATUS_CODE_OK) {
    rest_log().debug("request {} {} failed: {}", to_string(_method), _uri, status_message);
  }
  std::function<void(RequestResult)> callback;
  RequestResult result;
  {
    std::lock_guard lock(_condition->mutex);
    if (_done) throw std::logic_error("request fulfilled twice");
    _result = RequestResult{status_code, std::move(status_message), std::move(response)};
    _done = true;
    _dispatcher.reset();
    // The callback is taken out under the lock but run after it is released, since it is foreign
    // code and the mutex may be shared with other requests of the same thread.
    callback = std::move(_done_callback);
    _done_callback = nullptr;
    if (callback) result = _result;
  }
  // All waiters must be woken: several threads may sleep on this condition for different futures,
  // and notify_one could pick one whose request is still open.
  _condition->cv.notify_all();
  if (callback) callback(std::move(result));
}

// =============================================================================================
// AsyncDispatcher

namespace {

// A counting semaphore for coroutines of one io_context; waiters are served in FIFO order.
class AsyncSemaphore {
 public:
  AsyncSemaphore(asio::io_context& io, std::size_t count) : _io(io), _count(count) {}

  asio::awaitable<void> acquire() {
    // A free slot is not taken past coroutines already queued, which keeps the FIFO order.
    if (_count > 0 && _waiters.empty()) {
      --_count;
      co_return;
    }
    auto waiter = std::make_shared<Waiter>(_io);
    _waiters.push_back(waiter);
    while (!waiter->granted) {
      // The timer serves as an event: it never expires by itself, and release() cancels it to wake
      // the waiter. The loop tests `granted`, so waking for another cause just waits again, and
      // as_tuple returns the cancellation as a value instead of throwing it.
      waiter->timer.expires_at(asio::steady_timer::time_point::max());
      co_await waiter->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  void release() {
    if (_waiters.empty()) {
      ++_count;
      return;
    }
    auto waiter = std::move(_waiters.front());
    _waiters.pop_front();
    waiter->granted = true;  // the slot passes straight to the waiter
    waiter->timer.cancel();
  }

 private:
  struct Waiter {
    explicit Waiter(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  asio::io_context& _io;
  std::size_t _count;
  std::deque<std::shared_ptr<Waiter>> _waiters;
};

// Where the answer for the request now on the link arrives.
struct AnswerSlot {
  explicit AnswerSlot(asio::io_context& io) : timer(io) {}
  enum class Kind { pending, answered, failed, cancelled };
  asio::steady_timer timer;
  Kind kind = Kind::pending;
  int status_code = 0;
  Json response;
  std::string reason;

  void complete(Kind k, int status = 0, Json body = nullptr, std::string why = {}) {
    // The first outcome wins. This lets process() call complete() unconditionally when cleaning
    // up, without overwriting an answer or failure.
    if (kind != Kind::pending) return;
    kind = k;
    status_code = status;
    response = std::move(body);
    reason = std::move(why);
    timer.cancel();
  }
};

// Serialises the requests for one URI, since an answer is matched by its URI alone and two open
// requests could not be told apart. `refcount` counts the requests that hold or wait for the
// semaphore; the map entry may go only when it is back at 0.
struct UriContext {
  explicit UriContext(asio::io_context& io) : semaphore(io, 1) {}
  AsyncSemaphore semaphore;
  int refcount = 0;
  std::shared_ptr<AnswerSlot> answer;
};

}  // namespace

// State shared by the callers' threads, the link's consumer thread and the loop thread. Contexts,
// semaphores and slots have no lock because only the loop touches them; other threads post to the
// loop or use the members under `lock`.
struct AsyncDispatcher::Impl {
  // Members are initialised in declaration order: `transmission` comes before `keepalive`, so it
  // copies `t` before the move empties it, and `loop` exists before the semaphore that refers to
  // it. Without a limit, 1000 requests may be in progress at once.
  Impl(std::shared_ptr<Transmission> t, std::shared_ptr<PacketSerializer> s, double timeout, std::optional<int> l)
      : transmission(t), keepalive(std::move(t)), serializer(std::move(s)), request_timeout(timeout), limit(l),
        limit_semaphore(loop, l ? static_cast<std::size_t>(*l) : 1000) {}

  // Guarded by `lock`: the transmission reference, the running flag and the in-flight count.
  mutable std::mutex lock;
  std::condition_variable recheck;
  std::shared_ptr<Transmission> transmission;
  bool running = false;
  int in_flight = 0;

  std::shared_ptr<Transmission> keepalive;  // the stack lives as long as the dispatcher
  std::shared_ptr<PacketSerializer> serializer;
  double request_timeout;
  std::optional<int> limit;

  // Touched on the private loop only.
  asio::io_context loop;
  AsyncSemaphore limit_semaphore;
  std::map<std::string, std::shared_ptr<UriContext>> contexts;
  UndecodableAnswers undecodable;

  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  WorkerThread worker;
  std::unique_ptr<EventConsumerThread> consumer;
  bool started = false;
  OneShotSemaphore stop_once;

  std::shared_ptr<Transmission> current_transmission() const {
    std::lock_guard guard(lock);
    return transmission;
  }
  bool is_running() const {
    std::lock_guard guard(lock);
    return running;
  }

  // A handler's exception leaves loop.run() but does not stop the loop, so run() is entered again
  // and the other requests carry on. A normal return means that the loop was stopped or has run
  // out of work, and ends the thread.
  void run_worker() {
    for (;;) {
      try {
        loop.run();
        break;
      } catch (...) {
        log_exception(rest_log(), LogLevel::error, "Exception in the dispatcher's event loop");
      }
    }
  }

  // On the loop.
  void stop_running() {
    bool was_running = false;
    {
      std::lock_guard guard(lock);
      was_running = running;
      running = false;
    }
    if (!was_running) return;
    for (auto& [uri, context] : contexts) {
      if (context->answer) {
        context->answer->complete(AnswerSlot::Kind::cancelled);
        context->answer.reset();
      }
    }
  }

  // On the loop.
  void on_event(const Event& event) {
    try {
      if (event.meta == Transmission::META_INCOMING) {
        DecodedResponse answer = serializer->deserialize_response(event.data);
        auto it = contexts.find(answer.uri);
        if (it != contexts.end() && it->second->answer) {
          it->second->answer->complete(AnswerSlot::Kind::answered, answer.status_code, std::move(answer.response));
          it->second->answer.reset();
        }
      } else if (is_error_meta(event.meta)) {
        DecodedRequest request = serializer->deserialize_request(event.data);
        auto [status, reason] = transmission_error_status(event.meta, keepalive->close_cause());
        auto it = contexts.find(request.uri);
        if (it != contexts.end() && it->second->answer) {
          it->second->answer->complete(AnswerSlot::Kind::failed, status, nullptr, reason);
          it->second->answer.reset();
        }
      } else {
        rest_log().warning("Ignored Transmission event: {}", event.meta);
      }
    } catch (...) {
      // The waiting request runs into its time-out, which then names this failure.
      log_exception(rest_log(), LogLevel::error, "Dropping a packet that cannot be decoded");
      if (event.meta == Transmission::META_INCOMING) undecodable.seen(exception_to_oneliner(std::current_exception()));
    }
  }

  // On the loop.
  void on_shutdown() {
    rest_log().debug("Transmission has shut down");
    std::shared_ptr<Transmission> closing;
    {
      std::lock_guard guard(lock);
      closing = std::move(transmission);
      transmission.reset();
    }
    if (closing) close_quietly(*closing);
    stop_running();
    // Nothing new reaches the loop now: it ends, and its thread with it, once the requests in
    // progress have finished.
    work.reset();
    std::lock_guard guard(lock);
    recheck.notify_all();
  }

  // Carries one request from queue to fulfilment. The overall slot is taken before the URI's, so
  // requests waiting for a busy URI use up the limit too: with a limit of 2 and two requests for
  // /a queued first, one for /b starts only when the first /a has finished.
  asio::awaitable<void> process(std::shared_ptr<RequestFuture> future) {
    co_await limit_semaphore.acquire();
    const std::string uri = future->uri();
    auto& slot_in_map = contexts[uri];
    if (!slot_in_map) slot_in_map = std::make_shared<UriContext>(loop);
    std::shared_ptr<UriContext> context = slot_in_map;
    // Counted before the next suspension point; otherwise a finishing request for the same URI
    // could erase the context while this one waits on it, and a newcomer would open a second
    // context beside it.
    ++context->refcount;
    co_await context->semaphore.acquire();

    bool cancelled = false;
    int status = 0;
    Json response;
    std::optional<std::string> reason;
    std::exception_ptr failure;
    std::shared_ptr<AnswerSlot> answer;
    try {
      // Checked only after both waits, as the dispatcher may have been stopped while this request
      // was queued.
      if (!is_running()) {
        cancelled = true;
      } else {
        answer = std::make_shared<AnswerSlot>(loop);
        context->answer = answer;
        auto link = current_transmission();
        if (!link) {
          status = STATUS_CODE_BADGATE;
          reason = closed_reason(*keepalive);
        } else {
          Bytes packet = serializer->serialize_request(*future->request_serializer());
          // Noted before the push so that the time-out can tell whether garbage arrived during
          // this request. If the count was 4 and is 5 when time runs out, the result is 502
          // "Undecodable answer: ..." rather than 504. Garbage names no URI, so every request that
          // was open at the time and then times out reports it.
          const std::uint64_t undecodable_before = undecodable.count;
          link->push(packet);
          answer->timer.expires_after(seconds(request_timeout));
          // Cancelling a timer affects only waits already begun. Were the slot completed before
          // this point, waiting would last the whole time-out for nothing.
          if (answer->kind == AnswerSlot::Kind::pending) {
            co_await answer->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
          }
          switch (answer->kind) {
            case AnswerSlot::Kind::pending:
              if (undecodable.count != undecodable_before) {
                status = STATUS_CODE_BADGATE;
                reason = undecodable.reason();
              } else {
                status = STATUS_CODE_GATEWAYTO;
                reason = "Timeout";
              }
              break;
            case AnswerSlot::Kind::answered:
              status = answer->status_code;
              response = std::move(answer->response);
              break;
            case AnswerSlot::Kind::failed:
              status = answer->status_code;
              reason = answer->reason;
              break;
            case AnswerSlot::Kind::cancelled:
              cancelled = true;
              break;
          }
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }

    // Also reached when serializing or pushing threw. The slot must leave the context before the
    // semaphore is released, or the next request for this URI would start with a stale one.
    if (answer) {
      if (context->answer == answer) context->answer.reset();
      answer->complete(AnswerSlot::Kind::cancelled);
    }
    context->semaphore.release();
    if (--context->refcount == 0) contexts.erase(uri);
    limit_semaphore.release();

    // Fulfilled only after the slots are given back, so a callback never holds up other requests.
    // A link that ended gives 502; a RequestError keeps its own status, or 500 if it has none; any
    // other exception gives 500 with its text as the reason.
    try {
      if (cancelled) {
        future->fulfill(STATUS_CODE_BADGATE, nullptr, closed_reason(*keepalive));
      } else if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const RequestError& e) {
          future->fulfill(e.status_code().value_or(STATUS_CODE_INTERR), nullptr, std::string(e.what()));
        } catch (...) {
          log_exception(rest_log(), LogLevel::debug, "Request failure reason");
          future->fulfill(STATUS_CODE_INTERR, nullptr, exception_to_oneliner(std::current_exception()));
        }
      } else if (reason) {
        future->fulfill(status, nullptr, *reason);
      } else {
        future->fulfill(status, std::move(response));
      }
    } catch (...) {
      log_exception(rest_log(), LogLevel::error, "Fulfilling a request failed");
    }
    // Counted down after the future is fulfilled, and even if that failed: once stop() sees 0, no
    // drained request is still without its result.
    std::lock_guard guard(lock);
    if (--in_flight == 0) recheck.notify_all();
  }
};

AsyncDispatcher::AsyncDispatcher(std::shared_ptr<Transmission> transmission,
                                 std::shared_ptr<PacketSerializer> serializer, double request_timeout,
                                 std::optional<int> concurrent_requests_limit)
    : _impl(std::make_shared<Impl>(std::move(transmission), std::move(serializer), request_timeout,
                                   concurrent_requests_limit)) {
  if (!_impl->keepalive) throw InvalidValue("a REST client needs a transmission");
}

AsyncDispatcher::~AsyncDispatcher() { stop(); }

// The link is started first; if that throws, `started` stays false and stop() merely closes the
// link. The work guard must exist before the thread runs, since an idle loop would return at once.
// `running` is set last, so a request queued before that is answered with 502.
void AsyncDispatcher::start() {
  auto& impl = *_impl;
  if (impl.started) throw std::logic_error("dispatcher already started");
  impl.keepalive->start();
  impl.started = true;
  impl.work.emplace(impl.loop.get_executor());
  // The thread holds the dispatcher's state while it runs: a request's callback may drop the last
  // reference to the dispatcher, and a thread that outlives stop() still has everything it uses.
  // Handlers on the loop only run while the thread holds it, so they refer to it plainly.
  impl.worker.start("rest-dispatch", [self = _impl](std::stop_token) { self->run_worker(); });
  // The consumer belongs to the state; it must not keep it alive.
  std::weak_ptr<Impl> weak = _impl;
  impl.consumer = std::make_unique<EventConsumerThread>(
      *impl.keepalive,
      [weak](const Event& event) {
        if (auto self = weak.lock()) asio::post(self->loop, [p = self.get(), event] { p->on_event(event); });
      },
      nullptr,
      [weak] {
        if (auto self = weak.lock()) asio::post(self->loop, [p = self.get()] { p->on_shutdown(); });
      });
  impl.consumer->start();
  std::lock_guard guard(impl.lock);
  impl.running = true;
}

// The running check and the count go up under one lock, so stop() cannot miss a request that was
// accepted. The coroutine is spawned from a handler on the loop, which keeps all of process() on
// the loop thread. `future` is moved only in the branch that returns, so it is still valid below.
void AsyncDispatcher::queue(std::shared_ptr<RequestFuture> future) {
  auto& impl = *_impl;
  {
    std::lock_guard guard(impl.lock);
    if (impl.running) {
      ++impl.in_flight;
      asio::post(impl.loop, [&impl, future = std::move(future)]() mutable {
        asio::co_spawn(impl.loop, impl.process(std::move(future)), [](std::exception_ptr error) {
          if (error) log_exception(rest_log(), LogLevel::error, "Request processing failed", error);
        });
      });
      return;
    }
  }
  future->fulfill(STATUS_CODE_BADGATE, nullptr, closed_reason(*impl.keepalive));
}

std::shared_ptr<Transmission> AsyncDispatcher::transmission() const { return _impl->current_transmission(); }

// Shuts down in stages: cancel the requests, wait for them to finish, close the link, wait for its
// shutdown event, then end the consumer and the loop. Open requests are ended with 502, not given
// time for their answers. Each of the four waits has the full limit, so with 20 seconds they may
// take 80 in total; one that runs out is logged and the next stage follows.
void AsyncDispatcher::stop() {
  auto& impl = *_impl;
  if (!impl.stop_once.acquire()) return;
  if (!impl.started) {
    close_quietly(*impl.keepalive);
    std::lock_guard guard(impl.lock);
    impl.transmission.reset();
    return;
  }
  auto limit = seconds(_shutdown_timeout);
  asio::post(impl.loop, [&impl] { impl.stop_running(); });
  if (impl.worker.is_current()) {
    // Stopped by a request's callback on the loop: nothing can be waited for here. The stop just
    // posted cancels the requests; closing the link ends the consumer, whose shutdown lets the loop,
    // and its thread with it, end once this handler has returned.
    if (auto link = impl.current_transmission()) {
      rest_log().debug("Closing transmission ...");
      close_quietly(*link);
    }
    return;
  }
  rest_log().debug("Draining all requests ...");
  {
    std::unique_lock guard(impl.lock);
    if (!impl.recheck.wait_for(guard, limit, [&] { return impl.in_flight == 0; })) {
      rest_log().error("Waiting until all requests have been completed timed out!");
    }
  }
  if (auto link = impl.current_transmission()) {
    rest_log().debug("Closing transmission ...");
    close_quietly(*link);
  }
  {
    std::unique_lock guard(impl.lock);
    if (!impl.recheck.wait_for(guard, limit, [&] { return impl.transmission == nullptr; })) {
      rest_log().error("Waiting until transmission has been closed timed out!");
    }
  }
  rest_log().debug("Terminate worker ...");
  auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  // The consumer ends with the transmission's sequence; its last posts must reach the loop
  // before the loop stops, so it is waited for first.
  if (!impl.consumer->join_for(limit_ms)) {
    rest_log().error("The transmission's events did not end in time");
  }
  // The work guard belongs to the loop's thread; when the loop has ended already (the link
  // failed earlier) this is never run, and need not be.
  asio::post(impl.loop, [&impl] {
    impl.work.reset();
    impl.loop.stop();
  });
  if (!impl.worker.stop(limit_ms)) {
    rest_log().error("AsyncDispatcher did not terminate in time");
  } else {
    rest_log().debug("Stopped");
  }
}

// =============================================================================================
// LegacyDispatcher

struct LegacyDispatcher::Impl {
  struct QueuedEvent {
    int priority;
    std::uint64_t number;
    std::optional<Event> transmission_event;
    std::uint64_t timeout_number = 0;
    std::string uri;
    // With std::greater the queue yields the smallest priority value first and, within one
    // priority, the earliest arrival. Of the (priority, number) pairs (1,7), (1,5) and (0,9), the
    // order is (0,9), (1,5), (1,7).
    bool operator>(const QueuedEvent& other) const {
      return priority != other.priority ? priority > other.priority : number > other.number;
    }
  };

  Impl(std::shared_ptr<Transmission> t, std::shared_ptr<PacketSerializer> s, double timeout)
      : transmission(t), keepalive(std::move(t)), serializer(std::move(s)), request_timeout(timeout) {}

  // State of the FIFOs, guarded by `state_lock`.
  std::mutex state_lock;
  std::shared_ptr<Transmission> transmission;
  // Requests by URI, in order of queueing. The front one is on the link and stays in place until
  // its outcome arrives; the others wait behind it.
  std::map<std::string, std::deque<std::shared_ptr<RequestFuture>>> fifos;
  // Timers are not cancelled when an answer comes; they are outdated by number. Sending makes the
  // number 1 and starts a timer with 1; the answer raises it to 2 and the next send to 3, so when
  // timer 1 fires it no longer matches and is ignored.
  std::map<std::string, std::uint64_t> timeout_numbers;
  UndecodableAnswers undecodable;
  std::map<std::string, std::uint64_t> undecodable_at_send;

  std::shared_ptr<Transmission> keepalive;
  std::shared_ptr<PacketSerializer> serializer;
  double request_timeout;

  // The event queue, filled by the consumer and timer threads.
  std::mutex queue_lock;
  std::condition_variable queue_cv;
  std::priority_queue<QueuedEvent, std::vector<QueuedEvent>, std::greater<>> events;
  std::uint64_t event_counter = 0;

  std::unique_ptr<EventConsumerThread> consumer;
  TimeoutManager timers;
  bool started = false;
  OneShotSemaphore stop_once;

  // Overwrites `number` with the arrival number, which is why callers pass 0. Numbering and
  // insertion share one lock, so numbers follow the order of arrival.
  void put(QueuedEvent event) {
    {
      std::lock_guard guard(queue_lock);
      event.number = event_counter++;
      events.push(std::move(event));
    }
    queue_cv.notify_all();
  }

  // Blocks without a time limit until there is an event, so it must not be called with
  // `state_lock` held: that would stop other threads from queueing requests.
  QueuedEvent take() {
    std::unique_lock guard(queue_lock);
    queue_cv.wait(guard, [&] { return !events.empty(); });
    QueuedEvent event = events.top();
    events.pop();
    return event;
  }

  // With state_lock held: sends the head of the URI's FIFO; a head that cannot be sent is
  // fulfilled and the next one tried; an emptied FIFO is deleted.
  void send_head(const std::string& uri) {
    auto it = fifos.find(uri);
    while (it != fifos.end() && !it->second.empty()) {
      auto head = it->second.front();
      if (!transmission) {
        head->fulfill(STATUS_CODE_BADGATE, nullptr, closed_reason(*keepalive));
      } else {
        try {
          // Events are numbered on arrival; garbage that arrived before this request went out, even
          // if dealt with later, is not its answer.
          {
            std::lock_guard queued(queue_lock);
            undecodable_at_send[uri] = event_counter;
          }
          transmission->push(serializer->serialize_request(*head->request_serializer()));
          std::uint64_t number = ++timeout_numbers[uri];
          timers.add(request_timeout, [this, number, uri] {
            put(QueuedEvent{TIMEOUT_PRIORITY, 0, std::nullopt, number, uri});
          });
          return;
        } catch (const InvalidValue&) {
          // An oversized or unserializable request can never go out.
          head->fulfill(STATUS_CODE_INTERR, nullptr, exception_to_oneliner(std::current_exception()));
        }
      }
      it->second.pop_front();
    }
    if (it != fifos.end()) fifos.erase(it);
  }

  // With state_lock held.
  void handle_answer(const std::string& uri, int status, Json response, std::optional<std::string> reason) {
    auto it = fifos.find(uri);
    if (it == fifos.end() || it->second.empty()) {
      rest_log().info("received unmatched response for uri {}", uri);
      return;
    }
    ++timeout_numbers[uri];
    auto& fifo = it->second;
    auto head = fifo.front();
    fifo.pop_front();
    head->fulfill(status, response, reason);
    while (head->method() == RequestMethod::GET && !fifo.empty() && fifo.front()->method() == RequestMethod::GET) {
      fifo.front()->fulfill(status, response, reason);
      fifo.pop_front();
    }
    send_head(uri);
  }

  // With state_lock held.
  void fail_all() {
    for (auto& [uri, fifo] : fifos) {
      for (auto& future : fifo) future->fulfill(STATUS_CODE_BADGATE, nullptr, closed_reason(*keepalive));
    }
    fifos.clear();
  }

  // Takes `state_lock` itself, so it must not be called by code that already holds it.
  bool any_pending() {
    std::lock_guard guard(state_lock);
    return !fifos.empty();
  }
};

LegacyDispatcher::LegacyDispatcher(std::shared_ptr<Transmission> transmission,
                                   std::shared_ptr<PacketSerializer> serializer, double request_timeout)
    : _impl(std::make_unique<Impl>(std::move(transmission), std::move(serializer), request_timeout)) {
  if (!_impl->keepalive) throw InvalidValue("a REST client needs a transmission");
}

LegacyDispatcher::~LegacyDispatcher() { stop(); }

// The callbacks refer to the state plainly; this holds because stop(), which the destructor calls,
// joins both threads before the state goes away. They only put events in the queue, and nothing is
// handled until some thread calls process_event().
void LegacyDispatcher::start() {
  auto& impl = *_impl;
  if (impl.started) throw std::logic_error("dispatcher already started");
  impl.keepalive->start();
  impl.started = true;
  impl.consumer = std::make_unique<EventConsumerThread>(
      *impl.keepalive,
      [&impl](const Event& event) { impl.put(Impl::QueuedEvent{TRANSMISSION_PRIORITY, 0, event, 0, {}}); }, nullptr,
      [&impl] {
        impl.put(Impl::QueuedEvent{SHUTDOWN_PRIORITY, 0, std::nullopt, 0, {}});
        // The shutdown event fails every waiting request, so no time-out is needed any more and
        // the timer thread ends with the link.
        impl.timers.shutdown();
      });
  impl.consumer->start();
  impl.timers.start();
}

void LegacyDispatcher::queue(std::shared_ptr<RequestFuture> future) {
  auto& impl = *_impl;
  std::lock_guard guard(impl.state_lock);
  if (!impl.transmission) {
    future->fulfill(STATUS_CODE_BADGATE, nullptr, closed_reason(*impl.keepalive));
    return;
  }
  auto& fifo = impl.fifos[future->uri()];
  fifo.push_back(future);
  // With a size of 1 nothing for this URI is on the link, so the request is sent right here on the
  // caller's thread. Otherwise handle_answer() sends it, or answers it along with a preceding GET.
  if (fifo.size() == 1) impl.send_head(future->uri());
}

std::shared_ptr<Transmission> LegacyDispatcher::transmission() const {
  std::lock_guard guard(_impl->state_lock);
  return _impl->transmission;
}

// Handles one event, waiting for it if need be. True means that the caller may go on; false means
// that the link has ended and no more events should be waited for.
bool LegacyDispatcher::process_event() {
  auto& impl = *_impl;
  {
    std::lock_guard guard(impl.state_lock);
    if (!impl.transmission) return false;
  }
  Impl::QueuedEvent event = impl.take();
  std::unique_lock guard(impl.state_lock);
  switch (event.priority) {
    case TRANSMISSION_PRIORITY: {
      const Event& e = *event.transmission_event;
      try {
        if (e.meta == Transmission::META_INCOMING) {
          DecodedResponse answer = impl.serializer->deserialize_response(e.data);
          impl.handle_answer(answer.uri, answer.status_code, std::move(answer.response), std::nullopt);
        } else if (is_error_meta(e.meta)) {
          DecodedRequest request = impl.serializer->deserialize_request(e.data);
          auto [status, reason] = transmission_error_status(e.meta, impl.keepalive->close_cause());
          impl.handle_answer(request.uri, status, nullptr, reason);
        } else {
          rest_log().warning("Ignored Transmission event: {}", e.meta);
        }
      } catch (const InvalidValue&) {
        std::string error = exception_to_oneliner(std::current_exception());
        rest_log().warning("buffer decoding error: {}", error);
        // One is added because the position noted at sending is the number of events that had
        // arrived by then. If 8 had arrived, numbered 0 to 7, garbage numbered 7 gives 8, which is
        // not above 8 and is not blamed; number 8 gives 9 and is.
        if (e.meta == Transmission::META_INCOMING) impl.undecodable.seen(error, event.number + 1);
      }
      return true;
    }
    case TIMEOUT_PRIORITY: {
      auto it = impl.timeout_numbers.find(event.uri);
      if (it != impl.timeout_numbers.end() && it->second == event.timeout_number) {
        auto sent = impl.undecodable_at_send.find(event.uri);
        if (sent != impl.undecodable_at_send.end() && impl.undecodable.count > sent->second) {
          impl.handle_answer(event.uri, STATUS_CODE_BADGATE, nullptr, impl.undecodable.reason());
        } else {
          impl.handle_answer(event.uri, STATUS_CODE_GATEWAYTO, nullptr, "Request timeout");
        }
      }
      return true;
    }
    case SHUTDOWN_PRIORITY: {
      std::shared_ptr<Transmission> closing = std::move(impl.transmission);
      impl.transmission.reset();
      if (closing) close_quietly(*closing);
      impl.fail_all();
      impl.timers.shutdown();
      return false;
    }
    default:  // SHUTDOWN_TIMEOUT_PRIORITY
      rest_log().info("waiting for all requests to fulfill timed out!");
      impl.fail_all();
      return true;
  }
}

// Unlike the async dispatcher, lets open requests finish first, handling events on this thread for
// up to twice the request time-out, 6 seconds for one of 3. The extra timer event guarantees that
// the blocking loop wakes up and fails what is left.
void LegacyDispatcher::stop() {
  auto& impl = *_impl;
  if (!impl.stop_once.acquire()) return;
  if (!impl.started) {
    close_quietly(*impl.keepalive);
    std::lock_guard guard(impl.state_lock);
    impl.transmission.reset();
    return;
  }
  if (impl.any_pending()) {
    impl.timers.add(2 * impl.request_timeout,
                    [&impl] { impl.put(Impl::QueuedEvent{SHUTDOWN_TIMEOUT_PRIORITY, 0, std::nullopt, 0, {}}); });
    while (impl.any_pending()) {
      if (!process_event()) {
        rest_log().info("rest client did not shut down cleanly!");
        break;
      }
    }
  }
  if (auto link = transmission()) close_quietly(*link);
  // Closing the link makes the consumer queue a shutdown event; handling events until that one
  // returns false clears the link and fails any request queued meanwhile. Only then are the
  // threads joined.
  while (process_event()) {
  }
  impl.timers.shutdown();
  impl.consumer->join();
  impl.timers.join();
}

// =============================================================================================
// RestClient

RestClient::RestClient(std::shared_ptr<Transmission> transmission, std::shared_ptr<PacketSerializer> serializer,
                       RestClientOptions options)
    : _stack(transmission), _limit(options.concurrent_requests_limit) {
  if (!transmission) throw InvalidValue("a REST client needs a transmission");
  if (!serializer) throw InvalidValue("a REST client needs a packet serializer");
  if (_limit && !options.use_async_dispatcher) {
    throw InvalidValue("You must use the async dispatcher to support concurrency limits.");
  }
  if (_limit && *_limit <= 0) throw InvalidValue("concurrent_requests_limit must be above 0");
  double timeout = options.request_timeout.value_or(DEFAULT_REQUEST_TIMEOUT);
  if (options.use_async_dispatcher) {
    _dispatcher = std::make_shared<AsyncDispatcher>(std::move(transmission), std::move(serializer), timeout, _limit);
  } else {
    _dispatcher = std::make_shared<LegacyDispatcher>(std::move(transmission), std::move(serializer), timeout);
  }
}

RestClient::~RestClient() { stop(); }

RestClient& RestClient::start() {
  if (_started) throw std::logic_error("a REST client is started only once");
  _started = true;
  _dispatcher->start();
  return *this;
}

// Called from the destructor, so nothing may escape: a failure is logged, and if logging throws as
// well, a fixed text goes to stderr. Calls after the first return at once.
RestClient& RestClient::stop() noexcept {
  if (!_stop_once.acquire()) return *this;
  try {
    _dispatcher->stop();
  } catch (...) {
    try {
      log_exception(rest_log(), LogLevel::error, "Stopping the REST client failed");
    } catch (...) {
      std::fputs("Stopping the REST client failed\n", stderr);
    }
  }
  return *this;
}

TransmissionSettings* RestClient::settings() const { return _stack->settings(); }

std::shared_ptr<Request> RestClient::_new_request(RequestMethod method, std::string uri, Json value) const {
  return std::make_shared<Request>(method, std::move(uri), std::move(value));
}

// Returns without waiting for the answer, though the request may already be done if the link is
// closed. The caller may drop the request: the dispatcher holds the future, which has its own
// share of the serializer.
std::shared_ptr<Request> RestClient::queue(std::shared_ptr<Request> request) {
  auto future = std::make_shared<RequestFuture>(_dispatcher, *request);
  future->start();
  return request;
}

std::shared_ptr<Request> RestClient::read(std::string uri) {
  return queue(_new_request(RequestMethod::GET, std::move(uri), nullptr));
}
std::shared_ptr<Request> RestClient::update(std::string uri, Json value) {
  return queue(_new_request(RequestMethod::PUT, std::move(uri), std::move(value)));
}
std::shared_ptr<Request> RestClient::create(std::string uri, Json value) {
  return queue(_new_request(RequestMethod::POST, std::move(uri), std::move(value)));
}
std::shared_ptr<Request> RestClient::delete_(std::string uri) {
  return queue(_new_request(RequestMethod::DELETE, std::move(uri), nullptr));
}

// Waits in the given order and throws at the first request whose status is not 200; those after it
// are then not waited for, but stay queued and can still be waited on singly.
const std::vector<std::shared_ptr<Request>>& RestClient::wait(const std::vector<std::shared_ptr<Request>>& requests) {
  for (const auto& request : requests) request->wait();
  return requests;
}

std::vector<Json> RestClient::wait_responses(const std::vector<std::shared_ptr<Request>>& requests) {
  std::vector<Json> out;
  out.reserve(requests.size());
  for (const auto& request : requests) out.push_back(request->wait().response());
  return out;
}

std::shared_ptr<Request> JsonRestClient::_new_request(RequestMethod method, std::string uri, Json value) const {
  return std::make_shared<JsonRequest>(method, std::move(uri), std::move(value));
}

std::shared_ptr<Request> RawRestClient::_new_request(RequestMethod method, std::string uri, Json value) const {
  return std::make_shared<RawRequest>(method, std::move(uri), std::move(value));
}

}  // namespace brivane_firmware_api
