#include "device_gui/operation/operation.hpp"

namespace device_gui {

GreyOut::GreyOut(std::function<void(bool)> enable_gui) : _enable(std::move(enable_gui)) {
  if (_enable) _enable(false);
}

GreyOut::~GreyOut() {
  if (!_enable) return;
  try {
    _enable(true);
  } catch (...) {
    // A destructor must not throw; a frame that failed to enable itself is logged by the frame.
  }
}

void ScanStopper::stop(std::function<void()> stopped) {
  if (!_scanning) {
    stopped();
    return;
  }
  bool first = _waiters.empty();
  _waiters.push_back(std::move(stopped));
  if (first && _request_stop) _request_stop();
}

void ScanStopper::scan_ended() {
  _scanning = false;
  // A waiter may start a scan or stop one again: it sees the state after this end.
  auto waiters = std::exchange(_waiters, {});
  for (auto& waiter : waiters) waiter();
}

CloseStep close_step(bool already_closing, bool scanning, bool operation_running, const std::function<bool()>& ask) {
  if (already_closing) return CloseStep::stay;
  if (operation_running) return ask() ? CloseStep::cancel_and_wait : CloseStep::stay;
  return scanning ? CloseStep::wait_for_scan : CloseStep::close;
}

}  // namespace device_gui
