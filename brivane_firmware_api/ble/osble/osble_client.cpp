/*
 * Offers blocking Bluetooth LE calls on top of Qt's event-driven stack. A public method packs its
 * work into a task, Core::call queues it for a client thread that runs a Qt event loop, and the
 * caller sleeps on a Completion until the task, a stack event or a timer settles it. Scans, links
 * and their operation queues belong to that thread and need no locks; callers share with it the
 * task queue, the peer cache and a few atomics. A device must finish connect(), which also
 * discovers services and their details, before reads, writes and subscriptions are accepted.
 * Destroying the client runs what is queued, frees the stack's objects on their own thread and
 * stops it, or leaves it behind if it hangs.
 */
#include "brivane_firmware_api/ble/osble/osble_client.hpp"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QObject>
#include <QEventLoop>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "brivane_firmware_api/ble/osble/osble_qt.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/core/text.hpp"

namespace brivane_firmware_api {

namespace {

Logger& osble_log() { return get_logger("brivane_firmware_api.osble_client"); }

constexpr const char* SHUT_DOWN = "The operating system's Bluetooth client has been shut down";

std::string seconds_text(double seconds) { return fmt::format("{:g}", seconds); }

// ---- the Qt application of a program without one -----------------------------------------------

// Qt runs no event loop without an application object. The host thread holds one for the rest of
// the program; at exit it is asked to end, and left alone if it does not within two seconds.
struct QtHost {
  // A raw pointer, null while this program part hosts no application: destroying a std::thread
  // that is still joinable would end the process.
  std::thread* thread = nullptr;
  std::promise<void> ended;
  // Initialised from the promise declared above it, so the two must stay in this order.
  std::shared_future<void> ended_future = ended.get_future().share();
};

QtHost& qt_host() {
  static QtHost* host = new QtHost;  // outlives every static destructor that might need it
  return *host;
}

// Runs through atexit, registered once the host thread has started its application. The thread is
// joined only after it has reported its end, so the exit never blocks for longer than the two
// seconds.
void end_qt_host() {
  QtHost& host = qt_host();
  if (!host.thread) return;
  if (auto* app = QCoreApplication::instance()) {
    // By name: Qt makes and frees the event inside its own library.
    QMetaObject::invokeMethod(app, "quit", Qt::QueuedConnection);
  }
  if (host.ended_future.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
    host.thread->join();
  } else {
    host.thread->detach();
  }
}

// Does nothing when the program already has a Qt application. A lambda that throws leaves the
// once_flag unset, which is what lets a later client try again after a failed start.
void ensure_qt_application() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (QCoreApplication::instance()) return;
    QtHost& host = qt_host();
    // Shared with the thread: the waiting side may be gone (its wait failed) when the thread
    // reports, and every way out of the thread reports, so the wait below always ends.
    auto ready = std::make_shared<std::promise<void>>();
    auto ready_future = ready->get_future();
    host.thread = new std::thread([ready, &host] {
      bool started = false;
      try {
        // QCoreApplication keeps references to argc and argv for as long as it lives, so they are
        // static rather than locals of the try block.
        static int argc = 1;
        static char name[] = "brivane-osble";
        static char* argv[] = {name, nullptr};
        QCoreApplication app(argc, argv);
        // Tells the handler below whether the promise is already used up: a second result set on
        // it would throw std::future_error inside the handler.
        started = true;
        ready->set_value();
        app.exec();
      } catch (...) {
        const std::string cause = exception_to_oneliner(std::current_exception());
        if (!started) {
          ready->set_exception(std::make_exception_ptr(BleError("The Qt application could not be started: " + cause)));
        }
        // A failing log call must not get past here, or the promise below would stay unset and the
        // exception would leave the thread function and end the process.
        try {
          osble_log().error("The Qt application thread failed: {}", cause);
        } catch (...) {
        }
      }
      // The application object went out of scope with the try block, so whoever waits for this
      // knows that it has been destroyed.
      host.ended.set_value();
    });
    try {
      ready_future.get();
    } catch (...) {
      // The thread has ended; a later client tries again with a fresh host.
      host.thread->join();
      delete host.thread;
      host.thread = nullptr;
      // The old promise has already been set by the thread and cannot be set twice. The join above
      // has to come first, as the thread uses host.ended up to its last statement.
      host.ended = std::promise<void>();
      host.ended_future = host.ended.get_future().share();
      throw;
    }
    std::atexit(end_qt_host);
  });
}

// ---- one blocking call -------------------------------------------------------------------------

struct Unit {};

// A failure on its way from the client's thread to a caller. Errors cross as a kind and a text and
// are thrown afresh on the caller's thread: an exception object shared by two threads is freed by
// whichever lets go last, through a count that the thread checker cannot see.
struct CallError {
  enum class Kind { ble, timeout, connect, not_supported, support_missing, lookup, invalid_value };
  Kind kind = Kind::ble;
  std::string message;

  // Sorts an exception into a kind by the first handler that matches. A more specific type has to
  // stand before any base of it, or its kind would be lost. Types without a kind of their own
  // arrive at the caller as BleError with the same text.
  static CallError from(std::exception_ptr error) {
    try {
      std::rethrow_exception(std::move(error));
    } catch (const OsBleSupportMissingError& e) {
      return {Kind::support_missing, e.what()};
    } catch (const BleTimeoutError& e) {
      return {Kind::timeout, e.what()};
    } catch (const BleConnectError& e) {
      return {Kind::connect, e.what()};
    } catch (const NotSupportedError& e) {
      return {Kind::not_supported, e.what()};
    } catch (const BleError& e) {
      return {Kind::ble, e.what()};
    } catch (const LookupError& e) {
      return {Kind::lookup, e.what()};
    } catch (const InvalidValue& e) {
      return {Kind::invalid_value, e.what()};
    } catch (const std::exception& e) {
      return {Kind::ble, e.what()};
    } catch (...) {
      return {Kind::ble, "unknown error"};
    }
  }

  // The inverse of from(). Kind::ble leaves the switch and is thrown at the end, so the function
  // cannot return whatever the kind holds.
  [[noreturn]] void raise() const {
    switch (kind) {
      case Kind::timeout: throw BleTimeoutError(message);
      case Kind::connect: throw BleConnectError(message);
      case Kind::not_supported: throw NotSupportedError(message);
      case Kind::support_missing: throw OsBleSupportMissingError(message);
      case Kind::lookup: throw LookupError(message);
      case Kind::invalid_value: throw InvalidValue(message);
      case Kind::ble: break;
    }
    throw BleError(message);
  }
};

// The outcome of one call, set once on the client's thread. One that is dropped unset (its
// operation was thrown away at shutdown) tells its caller so.
template <typename T>
class Completion {
 public:
  using Outcome = std::variant<T, CallError>;

  ~Completion() {
    // Reached with the outcome unset when the last holder goes: a task, a scan or a link that was
    // discarded. Without this the caller would get a broken-promise std::future_error instead of a
    // Bluetooth error.
    if (!_done.exchange(true)) _promise.set_value(Outcome(std::in_place_index<1>, CallError{CallError::Kind::ble, SHUT_DOWN}));
  }
  std::future<Outcome> future() { return _promise.get_future(); }
  bool done() const { return _done.load(); }
  void set(T value) {
    // The first outcome wins and later ones are dropped. A time-out, a failure and a disconnection
    // can all report on the same call, and setting a promise twice throws.
    if (!_done.exchange(true)) _promise.set_value(Outcome(std::in_place_index<0>, std::move(value)));
  }
  template <typename E>
  void fail(E error) {
    fail_ptr(std::make_exception_ptr(std::move(error)));
  }
  void fail_current() { fail_ptr(std::current_exception()); }
  void fail_ptr(std::exception_ptr error) {
    if (!_done.exchange(true)) _promise.set_value(Outcome(std::in_place_index<1>, CallError::from(std::move(error))));
  }

 private:
  std::promise<Outcome> _promise;
  std::atomic<bool> _done{false};
};

template <typename T>
using CompletionPtr = std::shared_ptr<Completion<T>>;

// No service asked for matches every peer. A peer without an advertisement, however, matches no
// service at all.
bool service_matches(const osble::Peer& peer, const std::optional<std::string>& service) {
  if (!service) return true;
  if (!peer.advertisement) return false;
  return peer.advertisement->service_uuids.count(ble_uuid_shorten(*service)) > 0;
}

}  // namespace

std::string osble_support_missing_message(const std::string& detail) {
  return fmt::format(
      "The operating system's Bluetooth support is not available ({}). Install the Debian package bluez and "
      "start its service (sudo systemctl enable --now bluetooth), or use a BLED112 dongle (--ble-backend "
      "bled112 in the research tool, --bled112 in tavo-cli).",
      detail);
}

// ---- per-device state on the client's thread ------------------------------------------------------

namespace {

// Called once with the error, or with no error and the value read.
using OpFinish = std::function<void(std::exception_ptr, const Bytes&)>;

// One read, acknowledged write or descriptor write waiting in LinkState::ops. `started` is true
// from the moment it is handed to the stack; in the queue only the front entry can have it set.
struct GattOp {
  enum class Kind { read, write, cccd };
  Kind kind;
  BleHandle handle;
  Bytes value;
  OpFinish finish;
  bool started = false;
};

// Turns a completion into an OpFinish. The function holds the completion, so discarding the
// operation unfinished still answers the caller through Completion's destructor.
OpFinish finish_into(const CompletionPtr<Bytes>& done) {
  return [done](std::exception_ptr error, const Bytes& value) {
    if (error) {
      done->fail_ptr(error);
    } else {
      done->set(value);
    }
  };
}

// One connection attempt and what it learns; replaced by the next connect.
struct LinkState {
  std::unique_ptr<osble::Link> link;
  // Set while a connection attempt is under way and null afterwards. The event handlers use it as
  // the flag that tells a failing attempt from a failing established link.
  CompletionPtr<Unit> connecting;
  std::shared_ptr<void> connect_timer;
  std::size_t details_pending = 0;
  std::vector<CompletionPtr<Unit>> disconnecting;
  std::shared_ptr<void> disconnect_timer;
  // The front entry is the one running. It leaves the queue when the stack reports on it or the
  // link ends; a caller that gave up waiting does not remove it.
  std::deque<GattOp> ops;
  std::map<BleHandle, BleValueHandler> handlers;
};

}  // namespace

// Shared by the device object and the tasks it queues, so a task stays valid when the device is
// destroyed first. The atomics let is_connected() and mtu() answer on the caller's thread without
// a round trip.
struct OsBleDevice::State {
  std::atomic<bool> connected{false};
  std::atomic<int> mtu{-1};
  std::shared_ptr<LinkState> link;  // client's thread only
};

// ---- the client's core ----------------------------------------------------------------------------

using ScanFinish = std::function<void(std::exception_ptr, std::vector<osble::Peer>)>;

// One running scan, owned by Core::scans. The callbacks and the timer hold weak pointers to it, so
// removing it from the set is enough to end its life.
struct ScanState {
  BleScanRequest request;
  std::unique_ptr<osble::Scanner> scanner;
  std::shared_ptr<void> timer;
  double started = 0;
  bool found = false;
  bool finished = false;
  std::optional<osble::ScanError> error;
  std::function<void()> finish;
};

// The part that outlives the OsBleClient object: devices and the client's thread hold it by shared
// pointer. Members marked as the thread's own must be reached through call() or post() from
// anywhere else.
struct OsBleClient::Core : std::enable_shared_from_this<OsBleClient::Core> {
  Options options;
  bool use_bdaddr = false;
  std::atomic<bool> running{false};

  // The client's thread runs a Qt event loop (Qt adopts it as one of its threads). It is a plain
  // thread rather than a QThread so that its start and its end are ones the thread checker sees.
  std::unique_ptr<std::thread> thread;
  std::thread::id thread_id;   // set before the constructor returns
  QObject* context = nullptr;  // lives on the thread; parent of the stack's objects
  QEventLoop* loop = nullptr;  // the thread's only

  // Callers hand tasks over through this queue and wake the thread through a pipe, not through
  // Qt's cross-thread events: every hand-over is then ordered by a mutex and a pipe, which the
  // thread checker sees, where Qt's own locking inside its (uninstrumented) library it does not.
  std::mutex tasks_mutex;
  std::deque<std::function<void()>> tasks;
  // Guarded by tasks_mutex. It turns false once, in shutdown(), and stays so; no task can enter
  // the queue behind the one that cleans up.
  bool accepting = true;
  int wake_read = -1;
  int wake_write = -1;
  std::promise<void> thread_done;

  // Client's thread only.
  std::unique_ptr<osble::Central> central;
  std::set<std::shared_ptr<ScanState>> scans;
  // Devices that have tried to connect, so that shutdown() can drop their links on this thread.
  // Weak, because the list must not keep a discarded device's state alive.
  std::vector<std::weak_ptr<OsBleDevice::State>> devices;

  // The cache is filled on the client's thread when a scan ends and read on the caller's thread by
  // device_from_address().
  mutable std::mutex cache_mutex;
  std::map<std::string, osble::Peer> cache;

  // Returns false, and drops the task, once shutdown has begun. The wake-up is written under the
  // lock: shutdown() needs the same lock before it goes on to close the pipe, so the descriptor is
  // still open here.
  bool post(std::function<void()> task) {
    std::lock_guard lock(tasks_mutex);
    if (!accepting) return false;
    tasks.push_back(std::move(task));
    wake();
    return true;
  }

  void wake() const {
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] auto written = ::write(wake_write, &byte, 1);
  }

  // On the thread, when the pipe is readable: every task queued so far, in order.
  void drain() {
    // The pipe is emptied before the queue is read. A task posted in between leaves a fresh byte
    // and causes another drain; the other way round its wake-up could be swallowed and the task
    // left lying. With 130 bytes waiting, the reads return 64, 64 and 2, and then the non-blocking
    // pipe reports that it is empty.
    char buffer[64];
    while (::read(wake_read, buffer, sizeof buffer) > 0) {
    }
    for (;;) {
      std::function<void()> task;
      {
        // The lock covers taking the task, not running it. A task may itself call post(), for
        // example by destroying the last reference to a device, and would otherwise lock the same
        // mutex twice.
        std::lock_guard lock(tasks_mutex);
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      run_guarded(task);
    }
  }

  // Nothing may be thrown into Qt's event loop, which does not support exceptions passing through
  // it. Failures a caller should hear of are caught earlier, in call().
  static void run_guarded(const std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      osble_log().error("Unexpected error on the Bluetooth client's thread: {}", exception_to_oneliner(e));
    } catch (...) {
      osble_log().error("Unexpected error on the Bluetooth client's thread");
    }
  }

  // Later on this thread, after the current event (used to let go of stack objects outside their
  // own callbacks).
  void defer(std::function<void()> task) {
    // Bound to `context`, so deleting that object at the end of the thread also discards tasks
    // that have not run yet.
    QMetaObject::invokeMethod(context, [task = std::move(task)] { run_guarded(task); }, Qt::QueuedConnection);
  }

  bool on_own_thread() const { return std::this_thread::get_id() == thread_id; }

  // Runs `op` on the client's thread and waits for the completion it is given, at most `bound`
  // seconds.
  template <typename T>
  T call(double bound, std::function<void(const CompletionPtr<T>&)> op) {
    // Reached when, say, a notification handler calls read(): handlers run on this thread, and the
    // answer could not arrive while the thread waits for it.
    if (on_own_thread()) {
      throw BleError("A blocking Bluetooth call on the client's own thread would wait for itself");
    }
    // The op may settle the completion at once or store it for a later event. An exception thrown
    // by the op itself settles it too, so ops report bad states simply by throwing.
    auto completion = std::make_shared<Completion<T>>();
    auto future = completion->future();
    bool posted = post([op = std::move(op), completion] {
      try {
        op(completion);
      } catch (...) {
        completion->fail_current();
      }
    });
    // Were this reference kept, a discarded operation would not destroy the completion, and the
    // caller would sit out the whole bound instead of being told.
    completion.reset();  // the posted task holds it now
    if (!posted) throw BleError(SHUT_DOWN);
    // A negative bound counts as no wait at all: with a time-out of -2 and a margin of 1, -1
    // becomes 0.
    auto wait = std::chrono::duration<double>(std::max(bound, 0.0));
    // Giving up here does not cancel the operation. It goes on holding the completion, and an
    // outcome that comes later goes nowhere.
    if (future.wait_for(wait) != std::future_status::ready) {
      throw BleTimeoutError(fmt::format(
          "The operating system's Bluetooth stack did not answer within {} s", seconds_text(bound)));
    }
    auto outcome = future.get();
    if (outcome.index() == 1) std::get<1>(outcome).raise();
    return std::move(std::get<0>(outcome));
  }

  // The central is gone once the cleanup task of shutdown() has run, and absent when creating it
  // failed. Throwing here turns such a case into an ordinary error for the caller.
  osble::Central& stack() {
    if (!central) throw BleError(SHUT_DOWN);
    return *central;
  }

  // Starts the thread and creates the central on it. The Qt application has to exist first, since
  // the thread's event loop depends on it. On failure nothing keeps running that shutdown() can
  // stop.
  void start_thread(CentralFactory factory) {
    ensure_qt_application();
    // The stack's own debug and info lines stay out of the log.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.bluetooth*.debug=false\nqt.bluetooth*.info=false"));
    int fds[2];
    // Neither end may block: drain() reads until nothing is left, and wake() may meet a full pipe
    // while it holds the task lock.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw BleError("Could not create the Bluetooth client's wake-up pipe");
    wake_read = fds[0];
    wake_write = fds[1];
    std::promise<void> ready;
    auto ready_future = ready.get_future();
    // The thread keeps the core alive: one left behind by shutdown() still has what it uses.
    thread = std::make_unique<std::thread>(
        [self = shared_from_this(), ready = std::move(ready)]() mutable { self->run(std::move(ready)); });
    // After this the loop and thread_id are set, which call() relies on to recognise its own
    // thread.
    ready_future.wait();
    try {
      call<Unit>(options.call_margin, [this, factory = std::move(factory)](const CompletionPtr<Unit>& done) {
        // The stack's objects are created on the thread whose event loop serves them, because a Qt
        // object belongs to the thread that made it.
        central = factory ? factory() : osble::make_qt_central(context);
        done->set({});
      });
    } catch (...) {
      // The client's constructor is about to fail, so its destructor will not run. The thread
      // holds a reference to the core and would otherwise keep both alive for good.
      shutdown();
      throw;
    }
  }

  // Queues a last task that frees the stack's objects, then waits for the thread. A second call
  // returns early, either because the thread is gone or because `accepting` is already false. It
  // must run on another thread than the client's, since it waits for that one.
  void shutdown() {
    if (!thread) return;
    auto cleaned = std::make_shared<std::promise<void>>();
    auto cleaned_future = cleaned->get_future();
    {
      std::lock_guard lock(tasks_mutex);
      if (!accepting) return;
      accepting = false;
      // Pending tasks still run first; then every object of the stack goes, on its own thread,
      // and the loop ends.
      tasks.push_back([this, cleaned] {
        // Dropping scans and links also drops the completions they hold, which answers callers
        // still waiting. The scanners and links go before the central that made them.
        for (const auto& scan : scans) {
          scan->timer.reset();
          scan->scanner.reset();
        }
        scans.clear();
        for (const auto& weak : devices) {
          if (auto state = weak.lock()) {
            state->link.reset();
            state->connected = false;
          }
        }
        devices.clear();
        central.reset();
        cleaned->set_value();
        loop->quit();
      });
      wake();
    }
    // Applied to each of the two waits below in turn. With a margin of 0.5 s the bound is 1 s, so
    // a hung thread holds up the program for 2 s at most.
    const auto bound = std::chrono::duration<double>(std::max(options.call_margin, 1.0));
    auto done_future = thread_done.get_future();
    if (cleaned_future.wait_for(bound) != std::future_status::ready ||
        done_future.wait_for(bound) != std::future_status::ready) {
      // A stack that hangs its thread must not hang the program's end too: the thread is left
      // behind, with what it uses.
      osble_log().error("The Bluetooth client's thread did not stop; leaving it behind");
      // The pipe stays open in this case, as the thread may still read from it.
      thread->detach();
      return;
    }
    thread->join();
    thread.reset();
    ::close(wake_read);
    ::close(wake_write);
  }

  // The body of the client's thread. `ready` is set just before the loop starts; tasks posted
  // earlier than exec() are not lost, because their byte waits in the pipe and the notifier fires
  // once the loop runs.
  void run(std::promise<void> ready) {
    try {
      QEventLoop event_loop;
      context = new QObject;
      auto* notifier = new QSocketNotifier(wake_read, QSocketNotifier::Read, context);
      QObject::connect(notifier, &QSocketNotifier::activated, context, [this] { drain(); });
      loop = &event_loop;
      thread_id = std::this_thread::get_id();
      ready.set_value();
      event_loop.exec();
      // Has to happen on this thread and after the loop has ended, since the notifier and the
      // stack's objects under it belong here.
      delete context;  // and with it the notifier and whatever the stack left behind
      context = nullptr;
      // Objects the stack let go of with deleteLater.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } catch (...) {
      osble_log().error("The Bluetooth client's thread failed: {}", exception_to_oneliner(std::current_exception()));
    }
    // Set after the handler above as well, so shutdown() also learns of a thread that ended by an
    // exception.
    thread_done.set_value();
  }

  // ---- scanning (client's thread) ----

  void begin_scan(const BleScanRequest& request, ScanFinish done) {
    // Starts a scan and returns at once; `done` is called later on this thread, or from inside
    // start() if the stack fails there. An error is delivered with an empty list and leaves the
    // cache untouched.
    auto scan = std::make_shared<ScanState>();
    scan->request = request;
    // The scan owns the scanner and the scanner's callbacks refer back to the scan. A strong
    // pointer would close that circle and keep both alive.
    std::weak_ptr<ScanState> weak = scan;
    osble::Scanner::Events events;
    // Matters only for a request with an address: it lets the scan end early once that peer is
    // seen with the wanted service. It merely sets a flag, and the next timer check ends the scan
    // outside the scanner's callback.
    events.detected = [weak](const osble::Peer& peer) {
      auto s = weak.lock();
      if (!s || s->finished || !s->request.device_address || s->found) return;
      s->found = peer.address == *s->request.device_address && service_matches(peer, s->request.service_uuid);
    };
    events.failed = [weak](osble::ScanError error) {
      auto s = weak.lock();
      if (!s || s->finished) return;
      s->error = error;
      s->finish();
    };
    // The single way out of a scan, from the timer or a failure. `finished` is set first, so a
    // report that arrives while the scanner is being stopped cannot deliver a second result.
    scan->finish = [this, weak, done] {
      auto s = weak.lock();
      if (!s || s->finished) return;
      s->finished = true;
      s->timer.reset();
      if (s->error) {
        done(std::make_exception_ptr(BleError(fmt::format("BLE scan failed: {}", osble::to_string(*s->error)))), {});
      } else {
        s->scanner->stop();
        std::vector<osble::Peer> seen;
        for (auto& peer : s->scanner->discovered()) {
          if (service_matches(peer, s->request.service_uuid)) seen.push_back(std::move(peer));
        }
        {
          // Peers are remembered under their address, a later scan replacing the earlier entry.
          // Those that the service filter rejected are not remembered.
          std::lock_guard lock(cache_mutex);
          for (const auto& peer : seen) cache[peer.address] = peer;
        }
        done(nullptr, std::move(seen));
      }
      // This may be running inside one of the scanner's own callbacks, so the scan, and the
      // scanner with it, is destroyed in a later event. The captured pointer keeps it alive until
      // then.
      defer([this, s] { scans.erase(s); });
    };
    scans.insert(scan);
    scan->scanner = stack().make_scanner(std::move(events));
    scan->started = stack().now();
    scan->scanner->start(0);
    // A scanner that fails inside start() has already finished the scan, and a timer would have
    // nothing left to watch.
    if (!scan->finished) schedule_scan_check(scan);
  }

  // Checks every 0.1 s by starting itself again. With a timeout of 0.25 s the checks fall at about
  // 0.1, 0.2 and 0.3 s and the third ends the scan, so the caller's bound has to leave room for
  // such an overrun.
  void schedule_scan_check(const std::shared_ptr<ScanState>& scan) {
    std::weak_ptr<ScanState> weak = scan;
    scan->timer = stack().call_after(0.1, [this, weak] {
      auto s = weak.lock();
      if (!s || s->finished) return;
      if (s->found || stack().now() - s->started >= s->request.timeout) {
        s->finish();
      } else {
        schedule_scan_check(s);
      }
    });
  }
};

// ---- OsBleClient ----------------------------------------------------------------------------------

OsBleClient::OsBleClient() : OsBleClient(Options{}) {}

// Returns with the thread running and the central created, or throws. Whether an adapter is usable
// is not looked at before start().
OsBleClient::OsBleClient(Options options, CentralFactory factory) : _core(std::make_shared<Core>()) {
  _core->options = options;
#ifdef __APPLE__
  _core->use_bdaddr = options.use_bdaddr.value_or(true);
#else
  _core->use_bdaddr = options.use_bdaddr.value_or(false);
#endif
  _core->start_thread(std::move(factory));
}

// Devices may outlive the client. Their core remains, but post() refuses their tasks from here on
// and their calls fail with the shut-down error.
OsBleClient::~OsBleClient() {
  try {
    _core->shutdown();
  } catch (const std::exception& e) {
    osble_log().error("Closing the Bluetooth client failed: {}", e.what());
  }
}

bool OsBleClient::running() const { return _core->running.load(); }
bool OsBleClient::use_bdaddr() const { return _core->use_bdaddr; }

// `fn` runs on the client's thread while the caller waits, at most the call margin. What it throws
// is thrown again here, by kind and text.
void OsBleClient::run_on_thread(std::function<void()> fn) {
  _core->call<Unit>(_core->options.call_margin, [fn = std::move(fn)](const CompletionPtr<Unit>& done) {
    fn();
    done->set({});
  });
}

// Checks the adapter, then proves it with a short scan. The op returns while that scan still runs,
// and its finish function settles the call; the bound is therefore the scan's 0.1 s plus the
// margin. Calling it again simply repeats the check.
OsBleClient& OsBleClient::start() {
  auto core = _core;
  core->call<Unit>(0.1 + core->options.call_margin, [core](const CompletionPtr<Unit>& done) {
    osble::AdapterCheck check = core->stack().check_adapter();
    switch (check.status) {
      case osble::AdapterStatus::support_missing:
        osble_log().warning("Bluetooth support missing: {}", check.detail);
        throw OsBleSupportMissingError(osble_support_missing_message(check.detail));
      case osble::AdapterStatus::no_adapter:
      case osble::AdapterStatus::powered_off:
        osble_log().warning("No usable OS Bluetooth adapter: {}",
                            check.status == osble::AdapterStatus::no_adapter ? "none present" : "switched off");
        throw BleError(OSBLE_NO_USABLE_ADAPTER);
      case osble::AdapterStatus::usable:
        break;
    }
    // A short discovery proves that the adapter really scans.
    BleScanRequest probe;
    probe.timeout = 0.1;
    core->begin_scan(probe, [core, done](std::exception_ptr error, const std::vector<osble::Peer>&) {
      if (error) {
        // The cause goes to the log alone; the caller gets the fixed text.
        osble_log().warning("The adapter's first discovery failed: {}", exception_to_oneliner(error));
        done->fail(BleError(OSBLE_COULD_NOT_START));
        return;
      }
      core->running = true;
      done->set({});
    });
  });
  return *this;
}

// Clears the flag and nothing more: the thread and existing links go on until the client is
// destroyed, and start() sets the flag again.
OsBleClient& OsBleClient::close() {
  _core->running = false;
  return *this;
}

// Blocks for the scan's own timeout and returns two sets. `service_only` holds each peer that
// passed the service filter; `devices` holds those that also have the requested address, or the
// same peers when no address was given.
BleScanResult OsBleClient::scan_devices(const BleScanRequest& request) {
  auto core = _core;
  auto seen = core->call<std::vector<osble::Peer>>(
      request.timeout + core->options.call_margin,
      [core, request](const CompletionPtr<std::vector<osble::Peer>>& done) {
        core->begin_scan(request, [done](std::exception_ptr error, std::vector<osble::Peer> peers) {
          if (error) {
            done->fail_ptr(error);
          } else {
            done->set(std::move(peers));
          }
        });
      });
  BleScanResult result;
  for (auto& peer : seen) {
    bool wanted = !request.device_address || peer.address == *request.device_address;
    // The two sets get separate device objects with separate state, so connecting the one from
    // `devices` does not make its twin in `service_only` connected. The peer is copied here
    // because the next line moves it.
    if (wanted) result.devices.insert(std::make_shared<OsBleDevice>(core, peer));
    result.service_only.insert(std::make_shared<OsBleDevice>(core, std::move(peer)));
  }
  return result;
}

// A peer seen by an earlier scan is taken from the cache, with its advertisement. The key is
// compared as exact text, so another spelling of the same address misses and the stack builds the
// peer. The address type is ignored.
BleDevicePtr OsBleClient::device_from_address(const std::string& device_address, std::optional<BleAddressType>) {
  {
    std::lock_guard lock(_core->cache_mutex);
    auto it = _core->cache.find(device_address);
    if (it != _core->cache.end()) return std::make_shared<OsBleDevice>(_core, it->second);
  }
  if (_core->use_bdaddr) {
    osble_log().warning(
        "device {} was not seen by a scan in this session; CoreBluetooth cannot look a device up by its address",
        device_address);
  }
  auto core = _core;
  auto peer = core->call<osble::Peer>(core->options.call_margin,
                                      [core, device_address](const CompletionPtr<osble::Peer>& done) {
                                        done->set(core->stack().peer_from_address(device_address));
                                      });
  return std::make_shared<OsBleDevice>(core, std::move(peer));
}

// ---- OsBleDevice ----------------------------------------------------------------------------------

namespace {

using Core = OsBleClient::Core;

// Hands the front operation to the stack unless one is already running. An operation that throws
// on being started is failed and the loop tries the next, so one bad request does not block those
// behind it.
void start_next_op(const std::shared_ptr<LinkState>& link) {
  while (!link->ops.empty() && !link->ops.front().started) {
    GattOp& op = link->ops.front();
    op.started = true;
    try {
      switch (op.kind) {
        case GattOp::Kind::read: link->link->read(op.handle); break;
        case GattOp::Kind::write: link->link->write(op.handle, op.value, true); break;
        case GattOp::Kind::cccd: link->link->write_cccd(op.handle, op.value); break;
      }
      // Nothing of `op` may be used after the call above: the stack can report from inside it, and
      // the operation is then already off the queue.
      return;
    } catch (...) {
      // A failure reported from inside the call may already have removed the operation.
      if (!link->ops.empty() && link->ops.front().started) {
        auto finish = link->ops.front().finish;
        link->ops.pop_front();
        finish(std::current_exception(), {});
      }
    }
  }
}

// Completes the oldest operation (which is the one running) and starts the next.
void finish_op(const std::shared_ptr<LinkState>& link, const std::function<void(GattOp&)>& complete) {
  // A report that arrives with no operation running is ignored.
  if (link->ops.empty() || !link->ops.front().started) return;
  // Taken off the queue before it is completed, so that the next one is at the front when
  // start_next_op looks.
  GattOp op = std::move(link->ops.front());
  link->ops.pop_front();
  complete(op);
  start_next_op(link);
}

// Ends what a lost link still owes: queued operations fail with BleConnectError, and each handler
// is called a last time with an absent value. Both containers are emptied first, so code run from
// here finds no stale entries.
void fail_all(const std::shared_ptr<LinkState>& link, const std::string& address, const std::string& why) {
  auto ops = std::move(link->ops);
  link->ops.clear();
  for (auto& op : ops) op.finish(std::make_exception_ptr(BleConnectError(fmt::format("{}: {}", address, why))), {});
  auto handlers = std::move(link->handlers);
  link->handlers.clear();
  for (auto& [handle, handler] : handlers) {
    // Caught per handler, so one that throws does not keep the rest from hearing of the end.
    try {
      handler(std::nullopt);
    } catch (const std::exception& e) {
      osble_log().error("Notification handler of {} failed: {}", address, exception_to_oneliner(e));
    }
  }
}

// `connected` becomes true only when discovery is complete, so operations during a connection
// attempt are refused as well.
std::shared_ptr<LinkState> connected_link(const std::shared_ptr<OsBleDevice::State>& state, const std::string& address) {
  if (!state->link || !state->link->link || !state->connected) {
    throw BleConnectError(fmt::format("{} is not connected", address));
  }
  return state->link;
}

// The reference returned points into `storage`, which the caller must keep for as long as it uses
// the result. Callers that ignore the result use this as a check that the handle exists.
const osble::Link::Characteristic& characteristic_of(const std::shared_ptr<LinkState>& link, BleHandle handle,
                                                     const std::string& address,
                                                     std::vector<osble::Link::Characteristic>& storage) {
  storage = link->link->characteristics();
  for (const auto& c : storage) {
    if (c.handle == handle) return c;
  }
  throw BleError(fmt::format("{}: no characteristic with handle {}", address, handle));
}

// Queues a read or an acknowledged write and blocks until the stack reports on it. The checks run
// on the client's thread, next to the queueing, so the link cannot change in between.
Bytes queue_op(const std::shared_ptr<Core>& core, const std::shared_ptr<OsBleDevice::State>& state,
               const std::string& address, GattOp::Kind kind, BleHandle handle, Bytes value) {
  return core->call<Bytes>(core->options.call_margin, [=](const CompletionPtr<Bytes>& done) {
    auto link = connected_link(state, address);
    std::vector<osble::Link::Characteristic> chars;
    characteristic_of(link, handle, address, chars);
    link->ops.push_back(GattOp{kind, handle, value, finish_into(done)});
    // Two threads reading at once show the rule: the first finds the size at 1 and starts, the
    // second finds 2 and waits until finish_op starts it.
    if (link->ops.size() == 1) start_next_op(link);
  });
}

}  // namespace

OsBleDevice::OsBleDevice(std::shared_ptr<OsBleClient::Core> core, osble::Peer peer)
    : _core(std::move(core)), _peer(std::move(peer)), _state(std::make_shared<State>()) {}

OsBleDevice::~OsBleDevice() {
  // The connection's objects belong to the client's thread; they go there.
  auto state = _state;
  // The task captures the state, not this object. After shutdown post() refuses it, but by then
  // the cleanup has already dropped the link.
  _core->post([state] { state->link.reset(); });
}

std::set<std::string> OsBleDevice::ad_services() const {
  if (!_peer.advertisement) return {};
  std::set<std::string> shortened;
  for (const auto& uuid : _peer.advertisement->service_uuids) shortened.insert(ble_uuid_shorten(uuid));
  return shortened;
}

// 23 is the smallest MTU that Bluetooth LE allows. It stands in while there is no connection and
// while the stack has given no figure: a stored -1 yields 23, a stored 247 yields 247.
int OsBleDevice::mtu() const {
  if (!_state->connected) return 23;
  return std::max(23, _state->mtu.load());
}

bool OsBleDevice::is_connected() { return _state->connected.load(); }

void OsBleDevice::create_bond(double) { throw NotSupportedError("create_bond is not supported by the osble client"); }

// Makes one attempt and returns when the link is up and its services and their details have been
// discovered. The stages run as stack events: connected, services, details of each service, done.
// Retries and an init function are refused instead of being silently ignored.
OsBleDevice& OsBleDevice::connect(double timeout, int retry_count, std::function<void(BleDevice&)> init_fn) {
  if (init_fn) throw NotSupportedError("init_fn is not supported by the osble client");
  if (retry_count != 0) {
    throw NotSupportedError("retry_count is not supported by the osble client; retry in the caller instead");
  }
  auto core = _core;
  auto state = _state;
  auto peer = _peer;
  // The timer set inside fires after `timeout`, the outer wait only after the margin on top, so
  // the caller normally gets the error that names the address.
  core->call<Unit>(timeout + core->options.call_margin, [=](const CompletionPtr<Unit>& done) {
    const std::string address = peer.address;
    // A new connection object for every attempt; the old one goes.
    state->link.reset();
    state->connected = false;
    state->mtu = -1;
    {
      bool known = false;
      // A device that reconnects is already listed. Expired entries are cleared out when a new one
      // is added, which keeps the list from growing with discarded devices.
      for (const auto& weak : core->devices) known = known || weak.lock() == state;
      if (!known) {
        std::erase_if(core->devices, [](const auto& w) { return w.expired(); });
        core->devices.push_back(state);
      }
    }
    auto link = std::make_shared<LinkState>();
    link->connecting = done;
    // The callbacks are stored in the link that LinkState owns, so a strong pointer in them would
    // keep the state alive for ever.
    std::weak_ptr<LinkState> weak = link;
    std::weak_ptr<OsBleDevice::State> weak_state = state;

    // Ends an attempt once. `connecting` is cleared before the link is told to disconnect, so a
    // disconnected event raised from inside that call finds no attempt left to fail.
    auto connect_failed = [address, weak_state](const std::shared_ptr<LinkState>& l, auto error) {
      if (!l->connecting) return;
      auto pending = std::move(l->connecting);
      l->connecting.reset();
      l->connect_timer.reset();
      if (auto s = weak_state.lock()) s->connected = false;
      pending->fail(std::move(error));
      if (l->link) l->link->disconnect_from_device();
    };
    auto connect_done = [weak_state](const std::shared_ptr<LinkState>& l) {
      if (!l->connecting) return;
      auto pending = std::move(l->connecting);
      l->connecting.reset();
      l->connect_timer.reset();
      if (auto s = weak_state.lock()) {
        // The MTU is stored before `connected`, so a thread that sees the connection as made also
        // sees its MTU.
        s->mtu = l->link->mtu();
        s->connected = true;
      }
      pending->set({});
    };
    auto refresh_mtu = [weak_state](const std::shared_ptr<LinkState>& l) {
      if (auto s = weak_state.lock(); s && l->link) s->mtu = l->link->mtu();
    };

    osble::Link::Events events;
    events.connected = [weak, refresh_mtu] {
      auto l = weak.lock();
      if (!l || !l->connecting) return;
      refresh_mtu(l);
      l->link->discover_services();
    };
    events.services_discovered = [weak, connect_done] {
      auto l = weak.lock();
      if (!l || !l->connecting) return;
      auto services = l->link->services();
      if (services.empty()) {
        connect_done(l);  // discover_all tells the caller
        return;
      }
      // Set before the first request, as a report may come from inside discover_details. With
      // three services the count goes 3, 2, 1, 0 and the last report completes the connection.
      l->details_pending = services.size();
      for (const auto& service : services) {
        if (!l->connecting) break;
        l->link->discover_details(service);
      }
    };
    events.details_discovered = [weak, connect_done, address](const std::string& service, bool ok) {
      auto l = weak.lock();
      if (!l || !l->connecting) return;
      if (!ok) osble_log().warning("{}: discovering the details of service {} failed", address, service);
      // A service whose details failed counts as reported too. The connection then succeeds
      // without them, and a lookup in that service may find nothing.
      if (l->details_pending > 0 && --l->details_pending == 0) connect_done(l);
    };
    // During an attempt an error ends it. On an established link it is only logged; cleaning up is
    // left to the disconnected event.
    events.failed = [weak, connect_failed, address, weak_state](osble::LinkError error) {
      auto l = weak.lock();
      if (!l) return;
      if (l->connecting) {
        connect_failed(l, BleConnectError(fmt::format("connecting to {} failed: {}", address, osble::to_string(error))));
        return;
      }
      osble_log().warning("{}: connection error: {}", address, osble::to_string(error));
    };
    events.disconnected = [weak, connect_failed, address, weak_state] {
      auto l = weak.lock();
      if (!l) return;
      // Cleared before any callback runs, so that an operation queued from now on is refused
      // rather than added to a dead link.
      if (auto s = weak_state.lock()) s->connected = false;
      if (l->connecting) {
        connect_failed(l, BleConnectError(fmt::format("connecting to {} failed: disconnected", address)));
      }
      fail_all(l, address, "disconnected");
      auto waiting = std::move(l->disconnecting);
      l->disconnecting.clear();
      l->disconnect_timer.reset();
      for (auto& w : waiting) w->set({});
    };
    // Runs the handler on the client's thread. A slow one delays everything else that thread does,
    // and one that makes a blocking call on this client gets the error from call().
    events.notified = [weak, address](BleHandle handle, const Bytes& value) {
      auto l = weak.lock();
      if (!l) return;
      auto it = l->handlers.find(handle);
      if (it == l->handlers.end()) return;
      BleValueHandler handler = it->second;  // a handler may unsubscribe itself
      try {
        handler(value);
      } catch (const std::exception& e) {
        osble_log().error("Notification handler of {} failed: {}", address, exception_to_oneliner(e));
      }
    };
    events.read_done = [weak, refresh_mtu](BleHandle handle, const Bytes& value) {
      auto l = weak.lock();
      if (!l) return;
      refresh_mtu(l);
      // The report has to fit the running operation in kind and handle; anything else is taken for
      // a stray and must not complete another caller's request.
      if (l->ops.empty() || l->ops.front().kind != GattOp::Kind::read || l->ops.front().handle != handle) return;
      finish_op(l, [&](GattOp& op) { op.finish(nullptr, value); });
    };
    events.written = [weak, refresh_mtu](BleHandle handle) {
      auto l = weak.lock();
      if (!l) return;
      refresh_mtu(l);
      if (l->ops.empty() || l->ops.front().kind != GattOp::Kind::write || l->ops.front().handle != handle) return;
      finish_op(l, [](GattOp& op) { op.finish(nullptr, {}); });
    };
    events.cccd_written = [weak](BleHandle handle) {
      auto l = weak.lock();
      if (!l) return;
      if (l->ops.empty() || l->ops.front().kind != GattOp::Kind::cccd || l->ops.front().handle != handle) return;
      finish_op(l, [](GattOp& op) { op.finish(nullptr, {}); });
    };
    // The stack's error names no handle, so it is charged to whichever operation is running.
    events.gatt_failed = [weak, address](osble::GattError error) {
      auto l = weak.lock();
      if (!l) return;
      finish_op(l, [&](GattOp& op) {
        op.finish(std::make_exception_ptr(
                      BleError(fmt::format("{}: {} failed on handle {}", address, osble::to_string(error), op.handle))),
                  {});
      });
    };

    // The state is linked up before the stack is asked for anything, and the timer is set before
    // connecting. Events may arrive from inside connect_to_device and expect all of it in place.
    state->link = link;
    link->link = core->stack().make_link(peer, std::move(events));
    link->connect_timer = core->stack().call_after(timeout, [weak, connect_failed, address, timeout] {
      if (auto l = weak.lock()) {
        connect_failed(l, BleTimeoutError(
                              fmt::format("connecting to {} timed out after {} s", address, seconds_text(timeout))));
      }
    });
    link->link->connect_to_device();
  });
  return *this;
}

// Returns once the link has ended. Without an established link it only calls off an attempt and
// returns at once, which makes a second call harmless.
OsBleDevice& OsBleDevice::disconnect() {
  auto core = _core;
  auto state = _state;
  core->call<Unit>(core->options.call_margin, [core, state](const CompletionPtr<Unit>& done) {
    auto link = state->link;
    if (!link || !link->link || !link->link->is_connected()) {
      state->connected = false;
      if (link && link->link) link->link->disconnect_from_device();  // ends an attempt under way
      done->set({});
      return;
    }
    // Several threads may wait for the same end. They are released together by the disconnected
    // event or by the timer below.
    link->disconnecting.push_back(done);
    // A stack that never reports the end still lets the caller go after a while.
    std::weak_ptr<LinkState> weak = link;
    // Takes effect only if the call margin is longer than these 2 s; otherwise call() gives up
    // first with a time-out. The pending operations and handlers are left for the disconnected
    // event.
    link->disconnect_timer = core->stack().call_after(2, [weak, state] {
      auto l = weak.lock();
      if (!l) return;
      state->connected = false;
      auto waiting = std::move(l->disconnecting);
      l->disconnecting.clear();
      for (auto& w : waiting) w->set({});
    });
    link->link->disconnect_from_device();
  });
  return *this;
}

// Discovers nothing itself, since connect() already has; it reports a connection that turned out
// to have no services. The timeout is not used.
void OsBleDevice::discover_all(double) {
  auto core = _core;
  auto state = _state;
  const std::string address = _peer.address;
  core->call<Unit>(core->options.call_margin, [state, address](const CompletionPtr<Unit>& done) {
    if (!state->link || !state->link->link || state->link->link->services().empty()) {
      throw BleConnectError(fmt::format("{}: service discovery returned no services", address));
    }
    done->set({});
  });
}

// Searches what connect() discovered, without asking the peer. UUIDs are brought to their
// canonical form and compared in upper case. Without a service the first match wins, so a UUID
// found in several services needs the service to be unambiguous.
BleHandle OsBleDevice::lookup_char_value_handle(const std::string& uuid_value,
                                                const std::optional<std::string>& service_uuid) {
  const std::string full = ble_uuid_canonical(uuid_value);
  const std::optional<std::string> service =
      service_uuid ? std::optional<std::string>(to_upper(ble_uuid_canonical(*service_uuid))) : std::nullopt;
  auto core = _core;
  auto state = _state;
  const std::string address = _peer.address;
  return core->call<BleHandle>(core->options.call_margin, [=](const CompletionPtr<BleHandle>& done) {
    if (state->link && state->link->link) {
      const std::string wanted = to_upper(full);
      for (const auto& c : state->link->link->characteristics()) {
        if (to_upper(c.uuid) != wanted) continue;
        if (service && to_upper(c.service_uuid) != *service) continue;
        done->set(c.handle);
        return;
      }
    }
    throw LookupError(fmt::format("Characteristic with UUID {} not found (service discovery incomplete on {}; reconnect)",
                                  full, address));
  });
}

// Starts or stops notifications by writing the characteristic's configuration descriptor, through
// the same queue as reads and writes. It returns when the stack has confirmed that write.
void OsBleDevice::subscribe(BleHandle value_handle, BleValueHandler handler, bool notifications, bool indications) {
  // No handler, or neither kind of value asked for, means unsubscribe. Indications are therefore
  // refused only when a handler comes with them.
  const bool stop = !handler || (!notifications && !indications);
  if (!stop && indications) throw NotSupportedError("indications are not supported by the osble client");
  auto core = _core;
  auto state = _state;
  const std::string address = _peer.address;
  core->call<Bytes>(core->options.call_margin, [=](const CompletionPtr<Bytes>& done) {
    // Done ahead of the connection check, so the handler is forgotten even when the call then
    // fails because the device is not connected.
    if (stop && state->link) state->link->handlers.erase(value_handle);
    auto link = connected_link(state, address);
    std::vector<osble::Link::Characteristic> chars;
    const auto& c = characteristic_of(link, value_handle, address, chars);
    if (!stop && (!c.notify || !c.has_cccd)) {
      throw NotSupportedError(fmt::format("{}: characteristic {} does not notify", address, c.uuid));
    }
    // Registered before the descriptor is written: the first value may follow at once.
    if (!stop) link->handlers[value_handle] = handler;
    // The descriptor is a 16-bit little-endian value whose lowest bit turns notifications on:
    // 0x0001 goes out as the bytes 01 00, and 00 00 turns them off.
    GattOp op{GattOp::Kind::cccd, value_handle, stop ? Bytes{0x00, 0x00} : Bytes{0x01, 0x00}, finish_into(done)};
    if (!stop) {
      // A refused subscription leaves no handler behind.
      std::weak_ptr<LinkState> weak = link;
      op.finish = [weak, value_handle, done](std::exception_ptr error, const Bytes&) {
        if (error) {
          if (auto l = weak.lock()) l->handlers.erase(value_handle);
          done->fail_ptr(error);
        } else {
          done->set({});
        }
      };
    }
    link->ops.push_back(std::move(op));
    if (link->ops.size() == 1) start_next_op(link);
  });
}

Bytes OsBleDevice::read(BleHandle handle) { return queue_op(_core, _state, _peer.address, GattOp::Kind::read, handle, {}); }

// The bytes are copied because the caller may time out and free its buffer while the operation is
// still queued.
void OsBleDevice::write(BleHandle handle, ByteView value) {
  queue_op(_core, _state, _peer.address, GattOp::Kind::write, handle, Bytes(value.begin(), value.end()));
}

// Bypasses the operation queue, as no report is awaited. Returning means that the stack took the
// bytes, not that the peer received them, and the write may overtake operations still queued.
void OsBleDevice::write_no_response(BleHandle handle, ByteView value) {
  auto core = _core;
  auto state = _state;
  const std::string address = _peer.address;
  Bytes bytes(value.begin(), value.end());
  core->call<Unit>(core->options.call_margin, [=](const CompletionPtr<Unit>& done) {
    auto link = connected_link(state, address);
    std::vector<osble::Link::Characteristic> chars;
    characteristic_of(link, handle, address, chars);
    link->link->write(handle, bytes, false);
    // The stack may settle the MTU after the connection is made; writes follow it.
    state->mtu = link->link->mtu();
    done->set({});
  });
}

}  // namespace brivane_firmware_api
