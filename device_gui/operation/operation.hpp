#pragma once
// The frame every screen's operation runs in, without widgets: the window greyed out for the
// operation's whole life and always enabled again, the scan stopped (and its pass ended) before
// the work starts, a cancel of the operation's own, and the notes and the outcome carried to the
// GUI thread.
//
//   OperationWindow window{enable_gui, stop_scan, run_on_device_thread, gui_queue};
//   auto op = Operation<Note, std::string>::start(window,
//       [](const auto& notify, std::stop_token stop) { notify(Note{...}); return std::string("Done"); },
//       {.note = show_note, .done = show_result, .failed = show_failure});
//   op->cancel();                      // from the GUI thread, any time
//
// Each operation has its own stop source: cancelling one never reaches the next. Handlers run on
// the GUI thread in order: every note before the outcome. The window is enabled again after the
// outcome's handler, also when that handler throws; only a window that is going away (its queue
// closed) is left alone.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "brivane_firmware_api/device_gui/gui_work_queue.hpp"

namespace device_gui {

// The window as operations see it. Every function but `run_on_device_thread`'s task is called on
// the GUI thread.
struct OperationWindow {
  std::function<void(bool enable)> enable_gui;
  // Stops the scan and calls `stopped` (on the GUI thread) once no scan pass runs; at once when
  // none does.
  std::function<void(std::function<void()> stopped)> stop_scan;
  // Queues a task on the window's single device thread (one operation at a time).
  std::function<void(std::function<void()> task)> run_on_device_thread;
  // Items for the GUI thread.
  std::shared_ptr<brivane_firmware_api::GuiWorkQueue> gui;
};

// Greys out the window while it lives; counted, so nested holders enable it only when the last
// one goes. `abandon` lets a holder go without touching a window that is being destroyed.
class GreyOut {
 public:
  explicit GreyOut(std::function<void(bool)> enable_gui);
  ~GreyOut();
  GreyOut(const GreyOut&) = delete;
  GreyOut& operator=(const GreyOut&) = delete;
  void abandon() { _enable = nullptr; }

 private:
  std::function<void(bool)> _enable;
};

// An operation of a screen: `Note` is what the work reports on the way, `Result` its outcome.
template <typename Note, typename Result>
class Operation : public std::enable_shared_from_this<Operation<Note, Result>> {
 public:
  using Notify = std::function<void(Note)>;
  using Body = std::function<Result(const Notify& notify, std::stop_token stop)>;
  struct Handlers {
    std::function<void(const Note&)> note;
    std::function<void(const Result&)> done;
    std::function<void(std::exception_ptr)> failed;
  };

  // On the GUI thread: greys out, stops the scan, then runs `body` on the device thread.
  static std::shared_ptr<Operation> start(const OperationWindow& window, Body body, Handlers handlers) {
    std::shared_ptr<Operation> op(new Operation(window, std::move(body), std::move(handlers)));
    op->_grey.emplace(window.enable_gui);
    auto self = op;
    try {
      window.stop_scan([self] { self->_submit(); });
    } catch (...) {
      op->_finish_with(std::current_exception());
    }
    return op;
  }

  ~Operation() {
    // Only a window on its way out drops the outcome's item; it must not be touched then.
    if (_grey) _grey->abandon();
  }

  void cancel() { _stop.request_stop(); }
  std::stop_token stop_token() const { return _stop.get_token(); }
  // Until the outcome's handler has run.
  bool running() const { return _grey.has_value(); }

 private:
  Operation(const OperationWindow& window, Body body, Handlers handlers)
      : _window(window), _body(std::move(body)), _handlers(std::move(handlers)) {}

  void _submit() {
    auto self = this->shared_from_this();
    try {
      _window.run_on_device_thread([self] { self->_run(); });
    } catch (...) {
      _finish_with(std::current_exception());
    }
  }

  // On the device thread.
  void _run() {
    auto self = this->shared_from_this();
    Notify notify = [self](Note note) {
      self->_to_gui([self, note = std::move(note)] {
        if (self->_handlers.note) self->_handlers.note(note);
      });
    };
    try {
      Result result = _body(notify, _stop.get_token());
      _to_gui([self, result = std::move(result)] {
        self->_end([&] {
          if (self->_handlers.done) self->_handlers.done(result);
        });
      });
    } catch (...) {
      _to_gui([self, error = std::current_exception()] { self->_finish_with(error); });
    }
  }

  // On the GUI thread.
  void _finish_with(std::exception_ptr error) {
    _end([&] {
      if (_handlers.failed) _handlers.failed(error);
    });
  }

  template <typename F>
  void _end(F handler) {
    struct Enable {
      Operation& op;
      ~Enable() { op._grey.reset(); }
    } enable{*this};
    handler();
  }

  template <typename F>
  void _to_gui(F item) {
    try {
      _window.gui->enqueue(std::move(item));
    } catch (const brivane_firmware_api::GuiManagerError&) {
      // The window is closing: nobody is left to tell.
    }
  }

  OperationWindow _window;
  Body _body;
  Handlers _handlers;
  std::stop_source _stop;
  std::optional<GreyOut> _grey;
};

// Stops the scan for several waiters at once (a tab's operation and the close of the window):
// each is called once no pass runs.
class ScanStopper {
 public:
  // `request_stop` asks the running scan to end after its pass.
  explicit ScanStopper(std::function<void()> request_stop) : _request_stop(std::move(request_stop)) {}

  // On the GUI thread.
  void scan_started() { _scanning = true; }
  // Calls `stopped` at once when no scan runs, else once it has ended.
  void stop(std::function<void()> stopped);
  // The scan has ended: every waiter is called, in the order they asked.
  void scan_ended();
  bool scanning() const { return _scanning; }
  std::size_t waiting() const { return _waiters.size(); }

 private:
  std::function<void()> _request_stop;
  bool _scanning = false;
  std::vector<std::function<void()>> _waiters;
};

// What closing the window does, given what runs.
enum class CloseStep {
  close,                // nothing runs
  wait_for_scan,        // stop the scan, close once its pass ended
  cancel_and_wait,      // the user agreed: cancel the operation, stop the scan, close once both ended
  stay,                 // the user declined, or a close is already on its way
};
// `ask` is asked only when an operation runs ("yes" cancels it).
CloseStep close_step(bool already_closing, bool scanning, bool operation_running, const std::function<bool()>& ask);

}  // namespace device_gui
