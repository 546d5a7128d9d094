// The operation frame without widgets: the window is always enabled again, whatever the work
// does; the work waits for the scan pass to end; each operation has its own cancel; notes reach
// the GUI thread before the outcome. The device thread and the GUI thread are queues the test
// runs itself, so every interleaving is chosen, not hoped for.

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_gui/operation/operation.hpp"

using namespace device_gui;
using brivane_firmware_api::GuiWorkQueue;

namespace {

struct FakeWindow {
  std::vector<bool> enables;  // every enable_gui call, in order
  std::deque<std::function<void()>> device_thread;
  std::shared_ptr<GuiWorkQueue> gui = std::make_shared<GuiWorkQueue>();
  int stop_requests = 0;
  ScanStopper scan{[this] { ++stop_requests; }};

  OperationWindow window() {
    return OperationWindow{[this](bool e) { enables.push_back(e); },
                           [this](std::function<void()> stopped) { scan.stop(std::move(stopped)); },
                           [this](std::function<void()> task) { device_thread.push_back(std::move(task)); }, gui};
  }
  void run_device_thread() {
    while (!device_thread.empty()) {
      auto task = std::move(device_thread.front());
      device_thread.pop_front();
      task();
    }
  }
  void drain_gui() {
    while (auto item = gui->take()) (*item)();
  }
  bool greyed() const { return !enables.empty() && !enables.back(); }
};

using Op = Operation<std::string, std::string>;

}  // namespace

TEST(Operation, TheWindowIsAlwaysEnabledAgainAndTheScanNeverLeftStopped) {
  struct Case {
    const char* name;
    Op::Body body;
    bool cancel;
    bool done_handler_throws;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"ends normally",
       [](const Op::Notify& notify, std::stop_token) {
         notify("working");
         return std::string("Download finished");
       },
       false, false, {"note working", "done Download finished"}},
      {"throws",
       [](const Op::Notify& notify, std::stop_token) -> std::string {
         notify("working");
         throw std::runtime_error("link lost");
       },
       false, false, {"note working", "failed link lost"}},
      {"is cancelled",
       [](const Op::Notify&, std::stop_token stop) {
         return std::string(stop.stop_requested() ? "Cancelled" : "not cancelled");
       },
       true, false, {"done Cancelled"}},
      {"its completion handler throws",
       [](const Op::Notify&, std::stop_token) { return std::string("ok"); }, false, true, {"done ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindow w;
    w.scan.scan_started();
    std::vector<std::string> seen;
    Op::Handlers handlers{[&](const std::string& n) { seen.push_back("note " + n); },
                          [&](const std::string& r) {
                            seen.push_back("done " + r);
                            if (c.done_handler_throws) throw std::runtime_error("handler");
                          },
                          [&](std::exception_ptr e) {
                            try {
                              std::rethrow_exception(e);
                            } catch (const std::exception& x) {
                              seen.push_back(std::string("failed ") + x.what());
                            }
                          }};
    auto op = Op::start(w.window(), c.body, handlers);
    EXPECT_TRUE(w.greyed());
    EXPECT_TRUE(op->running());
    // The work waits for the scan pass to end.
    EXPECT_EQ(w.stop_requests, 1);
    EXPECT_TRUE(w.device_thread.empty());
    if (c.cancel) op->cancel();
    w.scan.scan_ended();
    ASSERT_EQ(w.device_thread.size(), 1u);
    w.run_device_thread();
    EXPECT_TRUE(w.greyed());  // until the GUI thread has shown the outcome
    if (c.done_handler_throws) {
      EXPECT_THROW(w.drain_gui(), std::runtime_error);
    } else {
      w.drain_gui();
    }
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(w.enables, (std::vector<bool>{false, true}));
    EXPECT_FALSE(op->running());

    // The next scan is not told to stop by anything this operation asked for.
    w.scan.scan_started();
    EXPECT_EQ(w.stop_requests, 1);
    EXPECT_EQ(w.scan.waiting(), 0u);
  }
}

TEST(Operation, ACancelledOperationNeverCancelsTheNext) {
  FakeWindow w;
  auto body = [](const Op::Notify&, std::stop_token stop) { return std::string(stop.stop_requested() ? "cancelled" : "ran"); };
  std::vector<std::string> results;
  Op::Handlers handlers{nullptr, [&](const std::string& r) { results.push_back(r); }, nullptr};
  auto first = Op::start(w.window(), body, handlers);
  first->cancel();
  w.run_device_thread();
  w.drain_gui();
  auto second = Op::start(w.window(), body, handlers);
  w.run_device_thread();
  w.drain_gui();
  EXPECT_EQ(results, (std::vector<std::string>{"cancelled", "ran"}));
  EXPECT_EQ(w.enables, (std::vector<bool>{false, true, false, true}));
}

TEST(Operation, AWindowThatIsClosingIsLeftAlone) {
  FakeWindow w;
  bool ran = false;
  auto op = Op::start(w.window(), [&](const Op::Notify& notify, std::stop_token) {
    ran = true;
    notify("late");
    return std::string("late");
  }, {});
  // The window closes its queue and drops what it holds while the work still runs.
  w.gui->close();
  w.run_device_thread();
  EXPECT_TRUE(ran);
  EXPECT_EQ(w.gui->size(), 0u);
  op.reset();
  EXPECT_EQ(w.enables, (std::vector<bool>{false}));
}

TEST(Operation, TheDeviceThreadRefusingTheWorkStillEndsTheOperation) {
  FakeWindow w;
  OperationWindow window = w.window();
  window.run_on_device_thread = [](std::function<void()>) { throw std::runtime_error("executor closed"); };
  std::string failure;
  auto op = Op::start(window, [](const Op::Notify&, std::stop_token) { return std::string(); },
                      {nullptr, nullptr, [&](std::exception_ptr e) {
                         try {
                           std::rethrow_exception(e);
                         } catch (const std::exception& x) {
                           failure = x.what();
                         }
                       }});
  EXPECT_EQ(failure, "executor closed");
  EXPECT_EQ(w.enables, (std::vector<bool>{false, true}));
}

TEST(ScanStopper, SeveralWaitersAreEachCalledOnceThePassHasEnded) {
  int requests = 0;
  ScanStopper scan([&] { ++requests; });
  std::vector<std::string> called;
  scan.stop([&] { called.push_back("idle"); });
  EXPECT_EQ(called, std::vector<std::string>{"idle"});  // no scan: at once
  EXPECT_EQ(requests, 0);

  scan.scan_started();
  scan.stop([&] { called.push_back("tab"); });
  scan.stop([&] { called.push_back("close"); });
  EXPECT_EQ(requests, 1);  // asked once for both
  EXPECT_EQ(called.size(), 1u);
  scan.scan_ended();
  EXPECT_EQ(called, (std::vector<std::string>{"idle", "tab", "close"}));
  EXPECT_FALSE(scan.scanning());
}

TEST(ClosePolicy, WhatClosingDoesDependsOnWhatRuns) {
  struct Case {
    bool closing, scanning, operation, answer;
    CloseStep step;
    bool asked;
  };
  const Case cases[] = {
      {false, false, false, false, CloseStep::close, false},
      {false, true, false, false, CloseStep::wait_for_scan, false},
      {false, true, true, true, CloseStep::cancel_and_wait, true},
      {false, false, true, false, CloseStep::stay, true},
      {true, true, true, true, CloseStep::stay, false},
  };
  for (const auto& c : cases) {
    bool asked = false;
    EXPECT_EQ(close_step(c.closing, c.scanning, c.operation,
                         [&] {
                           asked = true;
                           return c.answer;
                         }),
              c.step);
    EXPECT_EQ(asked, c.asked);
  }
}
