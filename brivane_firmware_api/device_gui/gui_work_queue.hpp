#pragma once
// The queue of work items for the GUI thread, without any window code: workers enqueue, the GUI
// thread (GuiManager's poll, or a test) takes them in order.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace brivane_firmware_api {

class GuiManagerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The work queue, shared with every callback that may enqueue into it, so a job completing after
// the window is gone finds a closed queue instead of a freed manager.
class GuiWorkQueue {
 public:
  using Item = std::function<void()>;

  // Throws GuiManagerError "Cannot enqueue work to closed GUI manager" once closed.
  void enqueue(Item item);
  // Closes the queue for good; items queued before stay.
  void close();
  // Drops every queued item unrun (what a worker waits on through one learns it will not come).
  void discard();
  bool is_open() const;
  // The oldest item, absent when there is none.
  std::optional<Item> take();
  std::size_t size() const;

 private:
  mutable std::mutex _mutex;
  bool _open = true;
  std::deque<Item> _items;
};

}  // namespace brivane_firmware_api
