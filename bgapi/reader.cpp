/*
 * Cuts a byte stream into whole BGAPI packets and passes them to the handler. feed appends bytes
 * and runs _process, which checks the header at _start, waits for missing payload, and steps
 * forward one byte when the header is not acceptable. idle is for a stalled stream and gives up a
 * partial packet bytewise too. _start marks what is consumed; _compact removes those bytes later.
 */
#include "bgapi/reader.hpp"

#include "bgapi/callbacks.hpp"

namespace bgapi {

BgapiPacketReader::BgapiPacketReader(Direction direction, PacketHandler handler)
    : _direction(direction), _handler(std::move(handler)) {}

std::optional<std::string> BgapiPacketReader::header_problem(const PacketHeader& header) const {
  if (header.technology != 0) return fmt::format("Unsupported techlogy type: 0x{:02x}", header.technology);
  MessageKind kind;
  if (_direction == Direction::to_dongle) {
    if (header.event) return std::string("BGAPI event sent to the dongle");
    kind = MessageKind::command;
  } else {
    kind = header.event ? MessageKind::event : MessageKind::response;
  }
  const MessageInfo* info = find_message(kind, header.packet_class, header.packet_id);
  const char* kind_name = kind == MessageKind::event ? "event" : (kind == MessageKind::response ? "response" : "command");
  if (info == nullptr) {
    return fmt::format("Unknown BGAPI {} class {} id {}", kind_name, header.packet_class, header.packet_id);
  }
  if (header.length < info->fixed_size) {
    return fmt::format("BGAPI {} {} with {} payload byte(s), needs {}", kind_name, info->name, header.length,
                       info->fixed_size);
  }
  return std::nullopt;
}

void BgapiPacketReader::feed(ByteView bytes) {
  _buffer.insert(_buffer.end(), bytes.begin(), bytes.end());
  _process();
}

void BgapiPacketReader::idle() {
  if (buffered() == 0) return;
  bgapi_logger().warning("Incomplete BGAPI packet [ {} ] timed out; resynchronising",
                         hexlify_nice(ByteView(_buffer).subspan(_start)));
  _resyncing = true;  // one line for the whole episode
  // A false header may hide a real packet behind its first byte, so one byte goes at a time and
  // _process retries after each.
  while (buffered() > 0) {
    ++_start;
    ++_dropped_total;
    _process();
  }
  _resyncing = false;
  _dropped_run = 0;
  _compact();
}

void BgapiPacketReader::clear() {
  _buffer.clear();
  _start = 0;
  _resyncing = false;
  _dropped_run = 0;
}

std::size_t BgapiPacketReader::wanted() const {
  std::size_t have = buffered();
  if (have < BGAPI_HEADER_SIZE) return BGAPI_HEADER_SIZE - have;
  auto header = PacketHeader::parse(ByteView(_buffer).subspan(_start));
  // With 6 bytes buffered and a length of 5, the packet needs 9, so this gives 3. A complete
  // packet gives 1, not 0.
  return have < header.packet_size() ? header.packet_size() - have : 1;
}

void BgapiPacketReader::_process() {
  while (buffered() >= BGAPI_HEADER_SIZE) {
    ByteView view = ByteView(_buffer).subspan(_start);
    auto header = PacketHeader::parse(view);
    // Judged before the payload is complete, so a bad header's length is not waited for.
    if (auto problem = header_problem(header)) {
      if (!_resyncing) {
        bgapi_logger().warning("{}", *problem);
        _resyncing = true;
      }
      ++_start;
      ++_dropped_run;
      ++_dropped_total;
      continue;
    }
    if (view.size() < header.packet_size()) break;
    if (_resyncing) {
      bgapi_logger().warning("BGAPI reader resynchronised after dropping {} byte(s)", _dropped_run);
      _resyncing = false;
      _dropped_run = 0;
    }
    // The packet is copied and _start moved on before the call, so a throwing handler does not get
    // the same packet again.
    Bytes packet(view.begin(), view.begin() + static_cast<std::ptrdiff_t>(header.packet_size()));
    _start += header.packet_size();
    try {
      _handler(packet);
    } catch (const std::exception& error) {
      bgapi_logger().warning("Failed to handle BGAPI packet [ {} ]: {}", hexlify_nice(packet), error.what());
    }
  }
  _compact();
}

// Erasing shifts the remaining bytes, so it waits until more than 4096 bytes or over half are
// consumed: 10 of 30 stay, 16 of 30 are erased.
void BgapiPacketReader::_compact() {
  if (_start == 0) return;
  if (_start >= _buffer.size()) {
    _buffer.clear();
  } else if (_start > 4096 || _start * 2 > _buffer.size()) {
    _buffer.erase(_buffer.begin(), _buffer.begin() + static_cast<std::ptrdiff_t>(_start));
  } else {
    return;
  }
  _start = 0;
}

}  // namespace bgapi
