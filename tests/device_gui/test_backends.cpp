// The BLE back ends and the work executor: the pool and its futures against fake back ends, the
// shared-client back ends against fake clients, and the BLED112 back end against virtual dongles
// that all hear the same simulated sensors.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "brivane_firmware_api/ble/osble/osble_client.hpp"
#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/rest/rest.hpp"
#include "device_gui/backend/backend.hpp"
#include "device_gui/backend/executor.hpp"
#include "device_gui/backend/sim_backend.hpp"
#include "sim/fleet/fleet.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/pty_pair.hpp"

using namespace device_gui;
using namespace brivane_firmware_api;
using brivane_test::eventually;
using brivane_test::LogCapture;

namespace {

// Everyone who arrives waits until `count` have arrived: proof that they were all in flight at
// once. False (instead of a hang) when the others never come.
class Rendezvous {
 public:
  // `count` is the number of callers that must meet. The arrival count is never reset, so an
  // object serves one meeting; each test makes its own.
  explicit Rendezvous(std::size_t count) : _count(count) {}
  // The last arrival wakes the others and passes its own wait at once, since the condition already
  // holds. Waiting releases the mutex, which is what lets the others in to count themselves. After
  // 60 seconds without the full number it returns false.
  bool arrive_and_wait() {
    std::unique_lock lock(_mutex);
    if (++_arrived >= _count) _cv.notify_all();
    return _cv.wait_for(lock, std::chrono::seconds(60), [&] { return _arrived >= _count; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  std::size_t _count;
  std::size_t _arrived = 0;
};

// Counts starts and closes instead of touching an adapter, so a test can tell a client that was
// restarted from one that was replaced.
struct FakeClient : BleClient {
  std::atomic<int> starts{0}, closes{0};
  std::function<void()> on_start;
  FakeClient& start() override {
    // Counted before the hook runs, so a start that throws is counted as well; the restart test
    // below relies on this.
    ++starts;
    if (on_start) on_start();
    return *this;
  }
  FakeClient& close() override {
    ++closes;
    return *this;
  }
  BleScanResult scan_devices(const BleScanRequest&) override { return {}; }
  BleDevicePtr device_from_address(const std::string&, std::optional<BleAddressType>) override { return nullptr; }
};

// A back end with a fixed pool size that hands out fake clients.
struct FakeBackend : BleBackend {
  std::size_t size = 2;
  std::vector<std::string> labels{"fake0"};
  std::function<void()> on_acquire;
  std::atomic<int> released{0};
  std::string name() const override { return "fake"; }
  std::vector<std::string> adapters() override { return labels; }
  std::string unavailable_message() override { return "nothing here"; }
  std::size_t max_concurrency(const std::vector<std::string>&) override { return size; }
  // Each lease gets a new client, and its release callback counts the return. The callback holds a
  // plain pointer to this back end, which must therefore outlive its leases. A throw from
  // on_acquire comes before the lease exists, so nothing is counted as released.
  ClientLease acquire() override {
    if (on_acquire) on_acquire();
    return ClientLease(std::make_shared<FakeClient>(), [this] { ++released; });
  }
  std::string label(const BleClient&) override { return "fake0"; }
  void restart(BleClient&) override {}
};

// Holds a port the way another program does: open, with the advisory lock taken.
struct HeldPort {
  // flock ties the lock to this opening of the file, not to the process, so a second open of the
  // same port within the test meets it just as another program would. LOCK_NB makes a port that is
  // already locked fail here instead of blocking.
  explicit HeldPort(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << path;
  }
  // Closing the descriptor also drops the lock, so the port is free again when the object goes out
  // of scope.
  ~HeldPort() { ::close(fd); }
  int fd;
};

// The lister keeps its own copy of the ports because the back end calls it long after this
// function has returned.
std::unique_ptr<Bled112Backend> dongles(std::vector<std::string> ports, std::optional<int> max_concurrent = {}) {
  return std::make_unique<Bled112Backend>(max_concurrent, [ports] { return ports; });
}

// Counts messages and not occurrences: each message that contains the part adds 1, however often
// the part appears in it.
std::size_t count_containing(const LogCapture& log, const std::string& part) {
  std::size_t n = 0;
  for (const auto& m : log.messages()) n += m.find(part) != std::string::npos;
  return n;
}

}  // namespace

// ---- the executor ------------------------------------------------------------------------------------

TEST(BleWorkExecutor, MapGivesResultsInElementOrderAndAFailureAtItsOwnResult) {
  auto backend = std::make_unique<FakeBackend>();
  backend->size = 3;
  // Taken before the move, since `backend` is empty afterwards. The executor keeps the object
  // alive, so the pointer is good until the end of the test.
  auto* fake = backend.get();
  BleWorkExecutor executor(std::move(backend));
  ASSERT_EQ(executor.pool_size(), 3u);

  // The first element's job finishes last; the second fails; the others still run to their end.
  std::mutex mutex;
  std::condition_variable cv;
  int finished = 0;
  std::atomic<int> ran{0};
  auto job = [&](const BleClientPtr& client, int n) -> int {
    EXPECT_NE(dynamic_cast<FakeClient*>(client.get()), nullptr);
    ++ran;
    std::unique_lock lock(mutex);
    // Element 0 holds one of the three threads until the other four have counted themselves, so
    // its result is ready last although it is read first. The wait gives up the mutex meanwhile;
    // without that the others could never count.
    if (n == 0) cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished == 4; });
    // The failing job counts itself before it throws. Otherwise `finished` would stop at 3 and
    // element 0 would wait out its 60 seconds.
    if (n == 1) {
      ++finished;
      cv.notify_all();
      throw InvalidValue("sensor 1 failed");
    }
    if (n != 0) ++finished;
    cv.notify_all();
    return n * 10;
  };
  // Results are read through an iterator because reading the second one raises. The position
  // survives that, so the loop below can step past it and still collect 20, 30 and 40.
  auto results = executor.map("read_battery", job, std::vector<int>{0, 1, 2, 3, 4});
  auto it = results.begin();
  EXPECT_EQ(*it, 0);
  ++it;
  try {
    (void)*it;
    ADD_FAILURE() << "the failed job's result did not raise";
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "sensor 1 failed");
  }
  std::vector<int> rest;
  for (++it; it != results.end(); ++it) rest.push_back(*it);
  EXPECT_EQ(rest, (std::vector<int>{20, 30, 40}));
  EXPECT_EQ(ran.load(), 5);
  // Every client was given back, also the failed job's, before its outcome was known.
  EXPECT_EQ(fake->released.load(), 5);
}

TEST(BleWorkExecutor, AJobThatThrowsAnythingNeverCostsThePoolAThread) {
  auto backend = std::make_unique<FakeBackend>();
  backend->size = 3;
  std::atomic<int> acquisitions{0};
  backend->on_acquire = [&] {
    // The second acquisition is the one that fails. Each future is waited for before the next
    // submit, so it is certain to be the job "acquire_fails" that meets it.
    if (++acquisitions == 2) throw BleConnectError("Cannot connect to previously available dongle.");
  };
  BleWorkExecutor executor(std::move(backend));

  // Neither this type nor the int derives from std::exception, so a pool thread that caught only
  // those would let them escape and end the whole program.
  struct NotAnException {};
  auto f1 = executor.submit("throws_int", [](const BleClientPtr&) -> int { throw 42; });
  f1.wait();
  auto f2 = executor.submit("acquire_fails", [](const BleClientPtr&) { return 1; });
  f2.wait();
  auto f3 = executor.submit("throws_struct", [](const BleClientPtr&) { throw NotAnException{}; });
  f3.wait();
  EXPECT_THROW(f1.result(), int);
  try {
    f2.result();
    ADD_FAILURE();
  } catch (const BleConnectError& e) {
    EXPECT_STREQ(e.what(), "Cannot connect to previously available dongle.");
  }
  EXPECT_THROW(f3.result(), NotAnException);

  // All three threads are still there: three jobs meet in flight.
  Rendezvous all(3);
  // Needs three live threads at the same moment. With one lost, two jobs would wait in vain and
  // the third would start too late, so false would appear among the results.
  auto met = executor.map("meet", [&](const BleClientPtr&, int) { return all.arrive_and_wait(); }, std::vector<int>{1, 2, 3});
  for (bool m : met) EXPECT_TRUE(m);
}

TEST(BleWorkExecutor, LogsEachJobWithItsDeviceAndThePoolItBuilt) {
  LogCapture log;
  BleWorkExecutor executor(std::make_unique<FakeBackend>());
  EXPECT_TRUE(log.contains("Usable BLE adapters: ['fake0']"));
  EXPECT_TRUE(log.contains("Using BLE adapters: ['fake0'] (max 2 concurrent)"));

  // Each result() waits for its job, so the log checks below don't race with the pool threads. The
  // name comes from the first argument of submit, and an empty one is logged as <unknown_func>.
  executor.submit("scan_pass", [](const BleClientPtr&) { return 0; }).result();
  executor.submit("device_info", [](const BleClientPtr&, int, const std::string&) { return 0; }, 7, std::string("x"))
      .result();
  // A type made up here shows that the device is recognised by its address() member and not by a
  // known class. It is found behind another argument too: the 7 comes first.
  struct Device {
    std::string address() const { return "C0:11:22:33:12:34"; }
  };
  executor.submit("device_info", [](const BleClientPtr&, int, Device) { return 0; }, 7, Device{}).result();
  executor.submit("", [](const BleClientPtr&) {}).result();
  EXPECT_TRUE(log.contains("BLE: scan_pass() using fake0"));
  EXPECT_TRUE(log.contains("BLE: device_info() using fake0"));
  EXPECT_TRUE(log.contains("BLE: device_info() for C0:11:22:33:12:34 using fake0"));
  EXPECT_TRUE(log.contains("BLE: <unknown_func>() using fake0"));
}

TEST(BleWorkExecutor, NoUsableAdapterFailsWithTheBackEndsMessage) {
  auto backend = std::make_unique<FakeBackend>();
  backend->labels.clear();
  try {
    // The constructor itself probes the adapters and throws, so no executor without threads ever
    // exists.
    BleWorkExecutor executor(std::move(backend));
    ADD_FAILURE();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "nothing here");
  }
}

// A fake back end that tells when it is freed: the pool threads hold it, so it goes only once
// the last of them has ended.
struct TrackedBackend : FakeBackend {
  // The flag is shared so that the test can still read it after the destructor has set it and the
  // back end is gone.
  std::shared_ptr<std::atomic<bool>> freed = std::make_shared<std::atomic<bool>>(false);
  ~TrackedBackend() override { *freed = true; }
};

// Ways of ending the pool; each ends with the back end freed and no job lost.
TEST(BleWorkExecutor, EndsItsPoolWithoutLeavingAThreadOnAFreedExecutor) {
  enum class Way { failed_start, shutdown_twice, destroyed_by_a_job, shut_down_by_a_job };
  struct Case {
    const char* name;
    Way way;
    // Used by the failed_start cases alone: how many pool threads may start before one is refused.
    int started_before_failure = 0;
  };
  const Case cases[] = {
      {"the first thread cannot start", Way::failed_start, 0},
      {"the third thread cannot start", Way::failed_start, 2},
      {"shut down twice", Way::shutdown_twice},
      {"destroyed by one of its jobs", Way::destroyed_by_a_job},
      {"shut down by one of its jobs", Way::shut_down_by_a_job},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_unique<TrackedBackend>();
    backend->size = 3;
    auto freed = backend->freed;
    if (c.way == Way::failed_start) {
      // Refuses the start of a thread whose name begins with "ble-work-" once the given number
      // have started. With 2 the constructor already has two running threads, which it must end
      // before it throws. One refusal in total shows that it doesn't go on to try the remaining
      // threads.
      ThreadStartFault fault("ble-work-", c.started_before_failure);
      EXPECT_THROW(BleWorkExecutor executor(std::move(backend), std::chrono::seconds(60)), std::system_error);
      EXPECT_EQ(fault.refused(), 1);
      // Freed at once: no pool thread was left behind holding it.
      EXPECT_TRUE(freed->load());
      continue;
    }
    auto executor = std::make_unique<BleWorkExecutor>(std::move(backend), std::chrono::seconds(60));
    JobFuture<int> queued = executor->submit("queued", [](const BleClientPtr&) { return 7; });
    if (c.way == Way::shutdown_twice) {
      // True means that the threads have ended within the bound. The second call finds nothing
      // left to stop and must say the same, not fail or hang.
      EXPECT_TRUE(executor->shutdown());
      EXPECT_TRUE(executor->shutdown());
      EXPECT_EQ(queued.result(), 7);  // queued before: it ran
      // Submitting after the shutdown doesn't throw; the refusal arrives through the future, so
      // callers handle it where they handle other failed jobs.
      auto late = executor->submit("late", [](const BleClientPtr&) { return 8; });
      try {
        late.result();
        ADD_FAILURE() << "a job after the shutdown ran";
      } catch (const BleError& e) {
        EXPECT_STREQ(e.what(), EXECUTOR_SHUT_DOWN);
      }
      executor.reset();
    } else {
      BleWorkExecutor* raw = executor.get();
      // Shared with the job so that the job can destroy the executor that is running it. `raw` is
      // taken first, because the pointer is needed for submit after ownership has moved.
      auto owned = std::make_shared<std::unique_ptr<BleWorkExecutor>>(std::move(executor));
      const bool destroy = c.way == Way::destroyed_by_a_job;
      auto ending = raw->submit("ending", [owned, raw, destroy](const BleClientPtr&) {
        if (destroy) {
          // Runs the executor's destructor on one of its own pool threads. A thread can't join
          // itself, so the destructor must leave this one to end alone, and that thread may not
          // touch the executor afterwards.
          owned->reset();
          return true;
        }
        // shutdown() returns false here, as the thread it should wait for is the one calling it;
        // the negation turns the expected outcome into true.
        return !raw->shutdown();  // the job's own thread cannot have ended yet
      });
      EXPECT_TRUE(ending.result());
      EXPECT_EQ(queued.result(), 7);
      // Destroys the executor after the job has shut it down. In the other case the job has
      // already emptied the pointer and this does nothing.
      owned->reset();
    }
    // Polled, not checked at once: a result can be ready a moment before its thread has ended and
    // let go of the back end.
    EXPECT_TRUE(eventually([&] { return freed->load(); }));
  }
}

TEST(BleWorkExecutor, AJobThatOutlivesTheStopBoundKeepsTheBackEndItUses) {
  auto backend = std::make_unique<TrackedBackend>();
  backend->size = 1;
  auto freed = backend->freed;
  auto release = std::make_shared<std::promise<void>>();
  // Copied into the job by value, so the job can go on waiting on it after the executor is gone.
  std::shared_future<void> released = release->get_future().share();
  // A bound of zero makes the shutdown give up on the blocked thread at once, so the test needs no
  // real waiting time.
  auto executor = std::make_unique<BleWorkExecutor>(std::move(backend), std::chrono::milliseconds(0));
  auto stuck = executor->submit("stuck", [released](const BleClientPtr&) {
    released.wait();
    return 1;
  });
  LogCapture log;
  // False tells the caller that a thread is still running. The destructor that follows must not
  // wait for it either, or the test would hang: the job is released only further down.
  EXPECT_FALSE(executor->shutdown());
  executor.reset();
  EXPECT_TRUE(log.contains("Thread ble-work-0 did not stop within 0 ms; left running"));
  // The thread left behind shares ownership of the back end, so its lease stays usable. Once
  // released, the job still delivers its result, and the back end is freed when that thread ends.
  EXPECT_FALSE(freed->load());
  release->set_value();
  EXPECT_EQ(stuck.result(), 1);
  EXPECT_TRUE(eventually([&] { return freed->load(); }));
}

// ---- the back ends' registry and limits -------------------------------------------------------------------

TEST(BleBackends, RegistryNamesLimitsAndAnUnknownName) {
  std::vector<std::string> names;
  for (const auto& [name, factory] : BLE_BACKENDS()) names.push_back(name);
  // The registry keeps its own order, while the message for an unknown name sorts the names and
  // leaves out "sim", which can be chosen but isn't offered there.
  EXPECT_EQ(names, (std::vector<std::string>{"bled112", "osble", "nordic", "sim"}));
  try {
    make_backend("xyz");
    ADD_FAILURE();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Unknown BLE backend 'xyz'; expected one of bled112, nordic, osble");
  }

  // Zero counts as "not given": osble then falls back to 3, the same as for nullopt. The nordic
  // pool stays at 1 even when 5 are asked for.
  struct Case {
    std::string backend;
    std::optional<int> max_concurrent;
    std::size_t pool;
  } cases[] = {{"osble", 5, 5}, {"osble", 0, 3}, {"osble", std::nullopt, 3}, {"nordic", 5, 1}, {"nordic", 0, 1}};
  for (const auto& c : cases) {
    auto backend = make_backend(c.backend, c.max_concurrent);
    EXPECT_EQ(backend->name(), c.backend);
    EXPECT_EQ(backend->max_concurrency({"one adapter"}), c.pool) << c.backend << " " << c.max_concurrent.value_or(-1);
  }
  EXPECT_EQ(make_backend("bled112")->display_name(), "BLE dongles");
  EXPECT_EQ(make_backend("nordic")->display_name(), "nRF52 connectivity dongles");

  // With dongles the dongle count is the limit, whatever was asked.
  LogCapture log;
  // Two dongles against a request for 5: the pool gets 2 threads, and the log says why the number
  // was ignored.
  sim::SensorFleet fleet({.dongles = 2});
  BleWorkExecutor executor(dongles(fleet.ports(), 5));
  EXPECT_EQ(executor.pool_size(), 2u);
  EXPECT_TRUE(log.contains("ignoring max concurrency 5: each operation takes a whole dongle, so the dongle count is the limit"));
}

// ---- shared clients ---------------------------------------------------------------------------------------

TEST(SharedClientBackends, UnavailableMessagesComeFromTheClientsStartAndAreForgottenOnSuccess) {
  // `message` is what the user sees and `log_line` what the log keeps. A BleError's own text
  // reaches both; the text of another exception, as in the second row, goes to the log only and
  // the user gets the general message.
  struct Case {
    std::string backend;
    std::function<void()> start_error;  // thrown by the first start
    std::string message;
    std::string log_line;
  } cases[] = {
      {"osble", [] { throw BleError("No usable Bluetooth adapter found. Is Bluetooth switched on?"); },
       "No usable Bluetooth adapter found. Is Bluetooth switched on?",
       "No usable OS Bluetooth adapter: No usable Bluetooth adapter found. Is Bluetooth switched on?"},
      {"osble", [] { throw std::runtime_error("org.bluez refused"); },
       "No usable Bluetooth adapter found. Is Bluetooth switched on?", "No usable OS Bluetooth adapter: org.bluez refused"},
      {"nordic", [] { throw BleError("No nRF52 dongle on /dev/ttyACM0"); }, "No nRF52 dongle on /dev/ttyACM0",
       "No usable nRF52 connectivity dongle: No nRF52 dongle on /dev/ttyACM0"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::atomic<int> made{0};
    ClientFactory factory = [&] {
      auto client = std::make_shared<FakeClient>();
      // Only the first client made gets the failing start, so the second probe can succeed only if
      // the failed client was dropped and the factory called again.
      if (made++ == 0) client->on_start = c.start_error;
      return client;
    };
    std::unique_ptr<BleBackend> backend;
    if (c.backend == "osble") backend = std::make_unique<OsBleBackend>(std::nullopt, factory);
    else backend = std::make_unique<NordicBackend>(std::nullopt, factory, [](const BleClient&) { return "/dev/ttyACM0"; });
    // Probing starts a client. A failure there must come back as an empty list, with the reason
    // kept for unavailable_message(), and not as an exception.
    EXPECT_TRUE(backend->adapters().empty()) << c.backend;
    EXPECT_EQ(backend->unavailable_message(), c.message);
    EXPECT_TRUE(log.contains(c.log_line)) << c.log_line;
    // A failed start stored nothing: the next probe makes a new client and it works.
    auto labels = backend->adapters();
    EXPECT_EQ(labels, (std::vector<std::string>{c.backend == "osble" ? "OS Bluetooth adapter" : "nRF52 dongle on /dev/ttyACM0"}));
    EXPECT_EQ(made.load(), 2);
  }
  // Missing system support is told apart from an adapter that does not work.
  OsBleBackend missing(std::nullopt, []() -> BleClientPtr {
    throw OsBleSupportMissingError(osble_support_missing_message("no system bus"));
  });
  EXPECT_TRUE(missing.adapters().empty());
  EXPECT_EQ(missing.unavailable_message(), osble_support_missing_message("no system bus"));
  // The defaults when nothing was probed yet.
  EXPECT_EQ(OsBleBackend().unavailable_message(), "No usable Bluetooth adapter found. Is Bluetooth switched on?");
  EXPECT_EQ(NordicBackend().unavailable_message(),
            "No nRF52 connectivity dongle found. A factory dongle in DFU bootloader mode does not count -- it needs the "
            "connectivity firmware flashed first.");
  // The port lookup may find nothing; the label then leaves out the " on ..." part and the dongle
  // still counts as an adapter.
  NordicBackend no_port(std::nullopt, [] { return std::make_shared<FakeClient>(); }, [](const BleClient&) { return std::nullopt; });
  EXPECT_EQ(no_port.adapters(), (std::vector<std::string>{"nRF52 dongle"}));
}

// The back end hands the same client to every job, so creation must happen once even when the
// first jobs arrive together, and the end of a lease must not close what others are using.
TEST(SharedClientBackends, ConcurrentFirstAcquisitionsCreateOneClientThatJobsNeverClose) {
  std::atomic<int> made{0};
  std::shared_ptr<FakeClient> the_client;
  auto backend = std::make_unique<OsBleBackend>(std::nullopt, [&] {
    ++made;
    auto client = std::make_shared<FakeClient>();
    // Creation takes a while, so that the other acquisitions come while it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Written without a lock by whichever thread creates the client. That is sound because a
    // single creation is expected and the test reads the pointer after the threads are joined.
    the_client = client;
    return client;
  });
  auto* os = backend.get();
  std::vector<std::thread> threads;
  // Sized in advance, with one slot for each thread, so the threads write to different elements
  // and need no lock.
  std::vector<BleClient*> seen(8);
  Rendezvous start(8);
  for (std::size_t i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Holds the threads until all eight are running, so that their acquisitions overlap and
      // don't simply follow the order of thread creation.
      start.arrive_and_wait();
      auto lease = os->acquire();
      seen[i] = lease.client().get();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  for (auto* c : seen) EXPECT_EQ(c, the_client.get());
  EXPECT_EQ(the_client->starts.load(), 1);
  EXPECT_EQ(the_client->closes.load(), 0);

  // A restart closes and starts the very same object.
  os->restart(*the_client);
  EXPECT_EQ(the_client->closes.load(), 1);
  EXPECT_EQ(the_client->starts.load(), 2);
  EXPECT_EQ(os->acquire().client().get(), the_client.get());

  LogCapture log(LogLevel::info);
  // A client of a kind that has no link parameters to report must pass through without a line and
  // without an error.
  log_link_params(*the_client, "after connect");
  EXPECT_TRUE(log.messages().empty());
}

// Follows the start count through the whole story: 1 for the first acquire, 2 for the failed
// restart, 3 for the failed acquire and 4 for the one that works. Closes stay at 1, since a client
// that is already closed isn't closed again.
TEST(SharedClientBackends, ARestartThatFailsLeavesTheClientClosedAndTheNextAcquireStartsItAgain) {
  for (const std::string name : {"osble", "nordic"}) {
    SCOPED_TRACE(name);
    std::shared_ptr<FakeClient> the_client;
    std::atomic<bool> adapter_gone{false};
    ClientFactory factory = [&] {
      the_client = std::make_shared<FakeClient>();
      // The hook reads the flag at each start, so the test can take the adapter away and bring it
      // back without touching the client.
      the_client->on_start = [&] {
        if (adapter_gone) throw BleError("No usable Bluetooth adapter found. Is Bluetooth switched on?");
      };
      return the_client;
    };
    std::unique_ptr<BleBackend> backend;
    if (name == "osble") backend = std::make_unique<OsBleBackend>(std::nullopt, factory);
    else backend = std::make_unique<NordicBackend>(std::nullopt, factory, [](const BleClient&) { return "/dev/ttyACM0"; });
    auto lease = backend->acquire();
    ASSERT_EQ(lease.client().get(), the_client.get());

    // The adapter goes away: the restart says so and leaves the client closed.
    adapter_gone = true;
    EXPECT_THROW(backend->restart(*lease.client()), BleError);
    EXPECT_EQ(the_client->closes.load(), 1);
    EXPECT_EQ(the_client->starts.load(), 2);
    // While it stays away every acquisition fails with the reason, none hands out the closed client.
    EXPECT_THROW(backend->acquire(), BleError);
    EXPECT_EQ(the_client->starts.load(), 3);

    // Back again: the next acquisition starts the same client once, later ones use it as it is.
    adapter_gone = false;
    EXPECT_EQ(backend->acquire().client().get(), the_client.get());
    // The second acquisition finds the client running, so the count below is 4 and not 5.
    EXPECT_EQ(backend->acquire().client().get(), the_client.get());
    EXPECT_EQ(the_client->starts.load(), 4);
    EXPECT_EQ(the_client->closes.load(), 1);
  }
}

// ---- BLED112 dongles ----------------------------------------------------------------------------------------

TEST(Bled112Backend, AdaptersSkipDonglesThatCannotBeProbedAndTellWhyNoneWorks) {
  sim::SensorFleet fleet({.dongles = 2});
  brivane_test::PtyPair silent;  // a serial port that never answers as a dongle
  LogCapture log;
  // Working ports are mixed with a path that doesn't exist and a port that never answers. The
  // usable ones must come out in the listed order, and each of the others must leave one line in
  // the log.
  auto backend = dongles({"/dev/no-such-dongle", fleet.ports()[0], silent.slave_path(), fleet.ports()[1]});
  EXPECT_EQ(backend->adapters(), (std::vector<std::string>{fleet.ports()[0], fleet.ports()[1]}));
  EXPECT_EQ(count_containing(log, "Skipping the BLE dongle on /dev/no-such-dongle"), 1u);
  EXPECT_EQ(count_containing(log, "Skipping the BLE dongle on " + silent.slave_path()), 1u);

  // Two dongles, one held by another program: one label, a pool of one.
  {
    // Held for this block only: port 1 is free again after it, and the cases below hold port 0
    // instead.
    HeldPort held(fleet.ports()[1]);
    BleWorkExecutor executor(dongles(fleet.ports()));
    EXPECT_EQ(executor.adapters(), (std::vector<std::string>{fleet.ports()[0]}));
    EXPECT_EQ(executor.pool_size(), 1u);
  }

  // Separates "nothing plugged in" from "plugged in but unusable". A dongle locked by another
  // program and a port that stays silent give the same message, since neither can be opened as a
  // dongle.
  struct Case {
    std::vector<std::string> ports;
    std::string message;
  } cases[] = {
      {{}, "No BLE dongle found. Plug in a BLE dongle."},
      {{fleet.ports()[0]}, "BLE dongle(s) plugged in, but not working. Already used?"},
      {{silent.slave_path()}, "BLE dongle(s) plugged in, but not working. Already used?"},
  };
  HeldPort held(fleet.ports()[0]);
  for (const auto& c : cases) {
    try {
      BleWorkExecutor executor(dongles(c.ports));
      ADD_FAILURE() << c.message;
    } catch (const InvalidValue& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // Held at acquire time: no dongle left to open.
  try {
    // Goes straight to acquire() without the probe, as when another program takes the dongle
    // between start-up and a job. The message therefore speaks of a dongle that was available
    // before.
    dongles({fleet.ports()[0]})->acquire();
    ADD_FAILURE();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Cannot connect to previously available dongle.");
  }
}

namespace {

// A channel to one sensor through the job's client, entered for the scope.
struct Channel {
  // `rest` is declared before `scope`, and the order matters: the scope refers to *rest, so it
  // must be built after it and left before it is let go.
  Channel(const BleClientPtr& client, const std::string& address)
      : rest(ble_device(client, false, address)), scope(*rest) {}
  std::shared_ptr<RestClient> rest;
  RestClient::Scope scope;
};

// Opens a link, reads one resource and closes the link again on return.
std::string device_id(const BleClientPtr& client, const std::string& address) {
  Channel channel(client, address);
  return channel.rest->read("/version")->response()["device_id"].get<std::string>();
}

}  // namespace

// Runs the same three jobs on three dongles and on one. The jobs measure how many of them overlap,
// which must equal the number of dongles in both rounds.
TEST(Bled112Backend, ThreeDonglesRunThreeJobsAtOnceAndOneDongleRunsThemInTurn) {
  for (std::size_t dongle_count : {3u, 1u}) {
    sim::SensorFleet fleet({.dongles = dongle_count});
    std::vector<std::string> addresses, expected;
    for (int i = 0; i < 3; ++i) {
      auto& sensor = fleet.add_sensor();
      addresses.push_back(sensor.address());
      expected.push_back(sensor.sensor().identity().device_id);
    }
    BleWorkExecutor executor(dongles(fleet.ports()));
    ASSERT_EQ(executor.pool_size(), dongle_count);

    // Used in the round with three dongles only. With one dongle the jobs run in turn and the
    // first would wait for partners that can't start.
    Rendezvous all_three(3);
    std::mutex mutex;
    std::set<std::string> ports;
    std::vector<BleClientPtr> clients;  // kept, so that no later client can reuse an address
    std::atomic<int> in_flight{0}, most_in_flight{0};
    auto job = [&](const BleClientPtr& client, const std::string& address) {
      int now = ++in_flight;
      int most = most_in_flight.load();
      // Raises the maximum without a lock. A failed exchange reloads `most`, so the loop ends
      // either when `now` is stored or when another job has already stored as much. With now = 2
      // and most = 1 it stores 2; if a 3 got in first, it stops.
      while (now > most && !most_in_flight.compare_exchange_weak(most, now)) {
      }
      {
        std::lock_guard lock(mutex);
        ports.insert(dynamic_cast<Bled112Client&>(*client).port());
        clients.push_back(client);
      }
      std::string id;
      {
        // The inner scope closes the link before the job counts itself out, so in_flight covers
        // the whole time the dongle is in use.
        Channel channel(client, address);
        id = channel.rest->read("/version")->response()["device_id"].get<std::string>();
        // With a dongle each, all three links are open at the same moment.
        if (dongle_count == 3) {
          EXPECT_TRUE(all_three.arrive_and_wait());
        }
        // Read after the meeting, so with three dongles it shows that each link still answers
        // while the other two are open.
        channel.rest->read("/battery")->response();
      }
      --in_flight;
      return id;
    };
    std::vector<std::string> ids;
    // map() gives the results in the order of the addresses, so they can be compared directly
    // although the jobs may finish in another order.
    for (const auto& id : executor.map("read_version", job, addresses)) ids.push_back(id);
    EXPECT_EQ(ids, expected);
    // Three dongles give three different ports, a single one gives the same port three times.
    EXPECT_EQ(ports.size(), dongle_count);
    std::set<const BleClient*> distinct;
    for (const auto& c : clients) distinct.insert(c.get());
    EXPECT_EQ(distinct.size(), 3u);  // each job its own client
    EXPECT_EQ(most_in_flight.load(), static_cast<int>(dongle_count));
  }
}

// Breaks the link in the middle of a series of reads and expects the job to carry on with the
// client it was given: restart, open a new channel, continue at the answer that is missing.
TEST(Bled112Backend, AJobWhoseLinkIsLostRestartsItsClientInPlaceAndResumes) {
  sim::SensorFleet fleet({.dongles = 2});
  auto& sensor = fleet.add_sensor();
  BleWorkExecutor executor(dongles(fleet.ports()));
  auto& backend = executor.backend();
  const std::vector<std::string> paths = {"/version", "/battery", "/cbta/settings", "/user/settings", "/fw"};

  auto job = [&](const BleClientPtr& client, const std::string& address) {
    const BleClient* first = client.get();
    std::vector<std::string> answers;
    int restarts = 0;
    // Set inside the job just before its first connection, so the break falls among the reads of
    // this job and not in the later comparison run.
    sensor.drop_link_after_notifications(12);
    while (answers.size() < 20) {
      try {
        // Made inside the try, so unwinding closes the channel before the handler runs and the
        // client is restarted with no channel left on it. The next path follows from the number of
        // answers stored; a read that fails stores none and is asked again over the new link.
        Channel channel(client, address);
        while (answers.size() < 20) answers.push_back(channel.rest->read(paths[answers.size() % paths.size()])->response().dump());
      } catch (const RequestError&) {
        // Gives up after three restarts and passes the error on to result(), so a link that keeps
        // breaking can't turn this into an endless loop.
        if (++restarts > 3) throw;
        backend.restart(*client);
      }
    }
    EXPECT_EQ(client.get(), first);
    EXPECT_TRUE(dynamic_cast<Bled112Client&>(*client).is_open());
    return std::make_pair(answers, restarts);
  };
  auto [answers, restarts] = executor.submit("read_all", job, sensor.address()).result();
  EXPECT_EQ(restarts, 1);
  // Two links, the first and the one after the restart: the link broke once, and the job didn't
  // reconnect for each read.
  EXPECT_EQ(sensor.links_started(), 2u);
  // The answers after the restart are those an unbroken run gives.
  std::vector<std::string> unbroken;
  // Reads the same 20 paths over an unbroken link for comparison. Writing to `unbroken` from the
  // pool thread needs no lock because result() is waited for before it is read.
  executor.submit("read_once", [&](const BleClientPtr& client) {
    Channel channel(client, sensor.address());
    for (std::size_t i = 0; i < 20; ++i) unbroken.push_back(channel.rest->read(paths[i % paths.size()])->response().dump());
  }).result();
  // "/battery" and the storage change with time; every answer has the unbroken run's keys at least.
  ASSERT_EQ(answers.size(), unbroken.size());
  // With five paths in turn, indexes 1, 6, 11 and 16 are "/battery" and are compared by their keys
  // only. The other 16 answers must be equal in full.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto a = Json::parse(answers[i]), b = Json::parse(unbroken[i]);
    for (auto& [k, v] : b.items()) EXPECT_TRUE(a.contains(k)) << paths[i % paths.size()] << " " << k;
    if (paths[i % paths.size()] != "/battery") {
      EXPECT_EQ(a, b) << paths[i % paths.size()];
    }
  }
}

TEST(Bled112Backend, ARestartThatFailsLeavesTheClientClosedAndALaterAcquireWorks) {
  sim::SensorFleet fleet({.dongles = 2});
  auto& sensor = fleet.add_sensor();
  Bled112Backend backend(std::nullopt, [&] { return fleet.ports(); });
  {
    ClientLease lease = backend.acquire();
    auto& client = dynamic_cast<Bled112Client&>(*lease.client());
    // The first listed dongle is the one taken, so the test knows which one to pull out.
    ASSERT_EQ(client.port(), fleet.ports()[0]);
    fleet.dongle(0).unplug();  // pulled out while the job holds it
    // The failure must leave a closed client that can still be called: a scan raises the usual
    // connect error, and the label still names the port so that log lines stay meaningful.
    EXPECT_THROW(backend.restart(client), BleConnectError);
    EXPECT_FALSE(client.is_open());
    EXPECT_THROW(client.scan_devices({}), BleConnectError);
    EXPECT_EQ(backend.label(client), fleet.ports()[0]);
  }
  // The next job gets the other dongle and reaches the sensor through it.
  ClientLease lease = backend.acquire();
  // The lost dongle must not block the back end. The new acquisition passes over port 0 and ends
  // up on port 1.
  EXPECT_EQ(backend.label(*lease.client()), fleet.ports()[1]);
  EXPECT_EQ(device_id(lease.client(), sensor.address()), sensor.sensor().identity().device_id);
}

TEST(Bled112Backend, LinkParametersInForceAreLoggedForEveryConnection) {
  sim::SensorFleet fleet;
  auto& sensor = fleet.add_sensor();  // asks for 7.5 ms after connecting
  Bled112Backend backend(std::nullopt, [&] { return fleet.ports(); });
  ClientLease lease = backend.acquire();
  auto& client = dynamic_cast<Bled112Client&>(*lease.client());
  Channel channel(lease.client(), sensor.address());
  // Connection intervals count in units of 1.25 ms, so 6 means 7.5 ms. The sensor asks for it
  // after the link is up, so the test waits until the new value is in force; logging earlier could
  // show the first interval.
  ASSERT_TRUE(eventually([&] {
    auto devices = client.dongle()->connected_devices();
    return devices.size() == 1 && devices.begin()->second->connection()->interval() == 6;
  }));
  // Started after the wait, so the messages written while connecting aren't among those compared.
  LogCapture log(LogLevel::info);
  log_link_params(client, "after connect");
  EXPECT_EQ(log.messages("brivane.ble"),
            (std::vector<std::string>{"BLE link (after connect) [" + sensor.address() +
                                      "]: interval=7.50ms latency=0 supervision=1000ms"}));
}

// Four sensors with every second one ready for download must give two with that status. The fleet
// belongs to the back end, so the test reads the expected addresses and states from there.
TEST(SimBackend, ScansItsFleetThroughItsVirtualDongles) {
  BleWorkExecutor executor(std::make_unique<SimBackend>(std::nullopt, SimFleetOptions{.sensors = 4, .dongles = 2, .download_ready_every = 2}));
  auto& sim_backend = dynamic_cast<SimBackend&>(executor.backend());
  EXPECT_EQ(executor.pool_size(), 2u);
  auto found = executor.submit("scan_pass", [](const BleClientPtr& client) {
    BleScanRequest request;
    request.service_uuid = BYTE_STREAM_SERVICE_UUID;
    request.timeout = 1;
    std::map<std::string, DeviceStatus> out;
    // Keyed by address, so a sensor reported twice counts once. Reading through `status` requires
    // that each device found advertises one, which holds for the simulated sensors.
    for (const auto& d : client->scan_devices(request).devices) out[d->address()] = *TavoDevice(d).adv_data().status;
    return out;
  }).result();
  std::map<std::string, DeviceStatus> expected;
  for (auto* s : sim_backend.fleet().sensors()) expected[s->address()] = s->sensor().status();
  EXPECT_EQ(found, expected);
  std::size_t ready = 0;
  // The comparison yields 0 or 1, so the sum is the number of ready sensors.
  for (auto& [a, s] : found) ready += s == DeviceStatus::DOWNLOAD_READY;
  EXPECT_EQ(ready, 2u);
}
