#pragma once
// Cuts a BGAPI byte stream into packets. A header that cannot belong to a packet of the catalogue
// (non-zero technology type, unknown class or id, payload shorter than the message's fixed
// fields) costs one dropped byte and a fresh look, so a lost or extra byte never stalls the
// stream. A packet that stays incomplete while the line is quiet for a whole read time-out
// (`idle`) is taken as a bad header too.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bgapi/protocol.hpp"
#include "brivane_firmware_api/core/log.hpp"

namespace bgapi {

class BgapiPacketReader {
 public:
  enum class Direction {
    from_dongle,  // responses and events
    to_dongle,    // commands
  };
  using PacketHandler = std::function<void(ByteView packet)>;

  BgapiPacketReader(Direction direction, PacketHandler handler);

  // Appends received bytes and hands every complete packet to the handler, in order. An error
  // thrown by the handler is logged and the reader goes on with the next packet.
  void feed(ByteView bytes);
  // No byte arrived for a read time-out: whatever is buffered will not complete; drop it byte by
  // byte, still cutting out any packet that lies whole in it.
  void idle();
  void clear();

  // How many bytes the packet being received still lacks (at least 1).
  std::size_t wanted() const;
  std::size_t buffered() const { return _buffer.size() - _start; }
  // Readable from any thread.
  std::uint64_t dropped_bytes() const { return _dropped_total.load(); }

  // Why a header cannot start a packet of this direction, or nothing when it can.
  std::optional<std::string> header_problem(const PacketHeader& header) const;

 private:
  void _process();
  void _compact();

  Direction _direction;
  PacketHandler _handler;
  Bytes _buffer;
  std::size_t _start = 0;
  bool _resyncing = false;
  std::uint64_t _dropped_run = 0;
  std::atomic<std::uint64_t> _dropped_total{0};
};

}  // namespace bgapi
