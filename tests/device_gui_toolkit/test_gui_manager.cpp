// The meeting point of worker threads and the GUI thread: work items, completions and progress of
// jobs all run on the GUI thread, progress ahead of the completion.
#include <QObject>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brivane_firmware_api/device_gui/device_gui.hpp"
#include "brivane_firmware_api/device_gui/gui_manager.hpp"
#include "tests/support/log_capture.hpp"

using namespace brivane_firmware_api;

namespace {

constexpr int WAIT_MS = 30000;  // a bound for a loaded machine, not a sleep

// Gives a true answer only when called on the thread whose QThread was recorded, so each test
// records QThread::currentThread() in its own body, which is the GUI thread.
bool on_this_thread(QThread* gui) { return QThread::currentThread() == gui; }

}  // namespace

// Qt Test runs each private slot as one test, and the slot's body is itself the GUI thread.
// Callbacks therefore run only while a test spins the event loop through a QTRY macro, or calls
// drain() or shutdown(). This is why they may write to plain locals captured by reference, with no
// lock.
class GuiManagerTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void itemsFromAnyThreadRunOnTheGuiThreadInOrder() {
    QObject root;
    GuiManager gui(&root);
    std::vector<int> ran;
    bool all_on_gui_thread = true;
    QThread* gui_thread = QThread::currentThread();
    std::thread worker([&] {
      for (int i = 0; i < 3; ++i) {
        // The counter is copied because the item runs long after its loop turn has ended; a
        // reference would read a dead variable.
        gui.enqueue_work_item([&, i] {
          all_on_gui_thread = all_on_gui_thread && on_this_thread(gui_thread);
          ran.push_back(i);
        });
      }
    });
    // The join puts all three items in the queue before the check, while this thread has not yet
    // returned to its event loop.
    worker.join();
    QVERIFY(ran.empty());  // nothing runs before a poll
    QTRY_COMPARE_WITH_TIMEOUT(ran.size(), std::size_t{3}, WAIT_MS);
    QCOMPARE(ran, (std::vector<int>{0, 1, 2}));
    QVERIFY(all_on_gui_thread);
  }

  void argumentsReachTheItemUnchanged() {
    QObject root;
    GuiManager gui(&root);
    std::string got;
    gui.enqueue_work_item([&](const std::string& a, int b, double c) { got = a + "/" + std::to_string(b) + "/" + std::to_string(c); },
                          std::string("x y"), 7, 0.5);
    // Runs the queued item here without spinning the event loop, so the result can be read on the
    // next line. std::to_string writes six decimals, which turns 0.5 into 0.500000.
    gui.drain();
    QCOMPARE(got, std::string("x y/7/0.500000"));
  }

  void aFailingItemIsLoggedAndTheNextOneRunsInTheSamePoll() {
    brivane_test::LogCapture log;
    QObject root;
    GuiManager gui(&root);
    bool first = false, third = false;
    gui.enqueue_work_item([&] { first = true; });
    gui.enqueue_work_item([] { throw std::runtime_error("widget gone"); });
    gui.enqueue_work_item([&] { third = true; });
    // Spinning stops as soon as the first item has run, and the plain check that follows gives the
    // loop no further turn in which the third could catch up.
    QTRY_VERIFY_WITH_TIMEOUT(first, WAIT_MS);
    QVERIFY(third);  // queued before the poll that ran the first: same poll, despite the failure
    bool logged = false;
    for (const auto& r : log.records()) {
      logged = logged || (r.level == LogLevel::error && r.message.find("widget gone") != std::string::npos);
    }
    QVERIFY(logged);
    // Polling goes on after a failure.
    bool later = false;
    gui.enqueue_work_item([&] { later = true; });
    QTRY_VERIFY_WITH_TIMEOUT(later, WAIT_MS);
  }

  void shutdownRunsWhatIsQueuedThenRefusesMore() {
    QObject root;
    GuiManager gui(&root);
    int ran = 0;
    gui.enqueue_work_item([&] { ++ran; });
    gui.enqueue_work_item([&] { ++ran; });
    // No event loop turn lies between this call and the count, so both items must have run inside
    // shutdown() itself.
    gui.shutdown();
    QCOMPARE(ran, 2);
    QVERIFY(!gui.is_open());
    try {
      gui.enqueue_work_item([] {});
      QFAIL("enqueued after shutdown");
    } catch (const GuiManagerError& e) {
      QCOMPARE(std::string(e.what()), std::string("Cannot enqueue work to closed GUI manager"));
    }
  }

  void aJobCompletingAfterTheManagerIsGoneFindsItClosed() {
    SingleThreadExecutor executor;
    std::promise<void> go;
    // The gate holds the job open until the test lets it go, so the callback is attached to a job
    // that is certainly unfinished. A shared_future can be copied, and so can the lambda that
    // holds it.
    JobFuture<int> future = executor.submit([gate = go.get_future().share()] {
      gate.wait();
      return 1;
    });
    {
      // Closing this scope destroys the manager and then its root, both while the job still waits
      // at the gate.
      QObject root;
      GuiManager gui(&root);
      gui.future_then(future, [](const int&) {});
    }
    go.set_value();  // its GUI callback now finds a closed queue, not a freed manager
    future.wait();
    QCOMPARE(future.result(), 1);  // the job's outcome stands; only the GUI callback had nowhere to go
  }

  void progressReportedBeforeAttachingIsReplayedInOrderBeforeTheCompletion() {
    QObject root;
    GuiManager gui(&root);
    SingleThreadExecutor executor;
    std::promise<void> reported, go;
    auto future = executor_submit_fn_with_progress_notifier<int>(
        executor,
        [&reported](ProgressNotifier<int>& progress, std::shared_future<void> gate) {
          for (int i = 1; i <= 3; ++i) progress.notify(i);
          reported.set_value();
          gate.wait();
          progress.notify(4);
          return std::string("done");
        },
        go.get_future().share());
    // Makes sure updates 1 to 3 have been reported before anything is attached. The job then stays
    // at the gate, so the future is still pending when future_then is called.
    reported.get_future().wait();

    std::vector<std::string> seen;
    bool all_on_gui_thread = true;
    QThread* gui_thread = QThread::currentThread();
    // All three callbacks write through this one function, so the order across progress and
    // completion shows in a single list.
    auto note = [&](std::string what) {
      all_on_gui_thread = all_on_gui_thread && on_this_thread(gui_thread);
      seen.push_back(std::move(what));
    };
    gui.future_then(
        future, [&](const std::string& result) { note(result); },
        [&](std::exception_ptr) { note("error"); }, [&](const int& update) { note(std::to_string(update)); });
    go.set_value();
    // Five entries are three replayed updates, the live update 4 and the completion.
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), std::size_t{5}, WAIT_MS);
    QCOMPARE(seen, (std::vector<std::string>{"1", "2", "3", "4", "done"}));
    QVERIFY(all_on_gui_thread);
  }

  void aJobFinishedBeforeAttachingReportsOnlyItsCompletion() {
    QObject root;
    GuiManager gui(&root);
    SingleThreadExecutor executor;
    auto future = executor_submit_fn_with_progress_notifier<int>(executor, [](ProgressNotifier<int>& progress) {
      progress.notify(1);
      progress.notify(2);
      return 42;
    });
    // The job has to be over before the callbacks are attached; otherwise its updates could still
    // be replayed.
    future.wait();
    std::vector<int> seen;
    // Updates are stored negated, so update 1 would show as -1 and could not pass for a result.
    gui.future_then(
        future, [&](const int& result) { seen.push_back(result); }, nullptr,
        [&](const int& update) { seen.push_back(-update); });
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), std::size_t{1}, WAIT_MS);
    // Runs whatever is still queued after the completion, so a late update would show up in the
    // list.
    gui.drain();
    QCOMPARE(seen, std::vector<int>{42});
  }

  void aFailingJobReachesOnlyTheCatchCallback() {
    QObject root;
    GuiManager gui(&root);
    SingleThreadExecutor executor;
    // The return type must be spelled out: the body only throws, so it would otherwise be deduced
    // as void.
    auto future = executor_submit_fn_with_progress_notifier<int>(executor, [](ProgressNotifier<int>&) -> int {
      throw std::invalid_argument("sensor refused");
    });
    bool done = false;
    std::string caught;
    gui.future_then(
        future, [&](const int&) { done = true; },
        [&](std::exception_ptr error) {
          // An exception_ptr can be read only by rethrowing it. Catching the exact type also
          // checks that the job's exception arrives with its type intact.
          try {
            std::rethrow_exception(error);
          } catch (const std::invalid_argument& e) {
            caught = e.what();
          }
        },
        [](const int&) {});
    QTRY_VERIFY_WITH_TIMEOUT(!caught.empty(), WAIT_MS);
    QCOMPARE(caught, std::string("sensor refused"));
    QVERIFY(!done);
  }

  void progressAfterTheJobFinishedIsDropped() {
    QObject root;
    GuiManager gui(&root);
    SingleThreadExecutor executor;
    std::shared_ptr<ProgressNotifier<int>> kept;
    auto notifier = std::make_shared<ProgressNotifier<int>>();
    // Future and notifier are paired by hand, with no job behind them, so the test alone decides
    // which update comes before the result and which after.
    JobFuture<void> future;
    ProgressFuture<void, int> progress_future(future, notifier);
    std::vector<int> seen;
    bool done = false;
    gui.future_then(
        progress_future, [&] { done = true; }, nullptr, [&](const int& update) { seen.push_back(update); });
    // Reported while the future is still pending, so it must be delivered even though the event
    // loop first turns after the result is set.
    notifier->notify(1);
    future.set_result();
    notifier->notify(2);  // from a job that reports after returning: dropped, silently
    QTRY_VERIFY_WITH_TIMEOUT(done, WAIT_MS);
    gui.drain();
    QCOMPARE(seen, std::vector<int>{1});
  }

  void theJobGetsItsNotifierFirstThenItsArguments() {
    SingleThreadExecutor executor;
    // The template argument is the type of the updates; the result type comes from the lambda.
    // Nobody attaches here, so the update has no listener and the result must still arrive.
    auto future = executor_submit_fn_with_progress_notifier<std::string>(
        executor,
        [](ProgressNotifier<std::string>& progress, const std::string& name, int count) {
          progress.notify(name);
          return name + ":" + std::to_string(count);
        },
        std::string("TAVO AB:CD"), 3);
    QCOMPARE(future.result(), std::string("TAVO AB:CD:3"));
  }
};

// Supplies main() with the Qt application object the event loop needs. The moc file is included
// below because the Q_OBJECT class is declared in this .cpp and not in a header.
QTEST_MAIN(GuiManagerTest)
#include "test_gui_manager.moc"
