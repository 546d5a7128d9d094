/*
 * Passes work items between threads in first-in, first-out order, with one mutex guarding both the
 * items and the open flag.
 */
#include "brivane_firmware_api/device_gui/gui_work_queue.hpp"

namespace brivane_firmware_api {

void GuiWorkQueue::enqueue(Item item) {
  std::lock_guard lock(_mutex);
  // Checked under the same lock as the push, so nothing gets in after close() returns.
  if (!_open) throw GuiManagerError("Cannot enqueue work to closed GUI manager");
  _items.push_back(std::move(item));
}

void GuiWorkQueue::close() {
  std::lock_guard lock(_mutex);
  _open = false;
}

void GuiWorkQueue::discard() {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(_mutex);
    dropped.swap(_items);
  }
  // Destroyed outside the lock: an item's captures may enqueue or wake a waiting worker.
}

bool GuiWorkQueue::is_open() const {
  std::lock_guard lock(_mutex);
  return _open;
}

std::optional<GuiWorkQueue::Item> GuiWorkQueue::take() {
  std::lock_guard lock(_mutex);
  if (_items.empty()) return std::nullopt;
  // Taken out before it runs, so the caller runs it without the lock.
  Item item = std::move(_items.front());
  _items.pop_front();
  return item;
}

std::size_t GuiWorkQueue::size() const {
  std::lock_guard lock(_mutex);
  return _items.size();
}

}  // namespace brivane_firmware_api
