#pragma once
// `BlueGigaAPI`: the dongle's serial port, command framing, the reader thread and the dispatch of
// responses and events to a `BlueGigaCallbacks` object.

#include <atomic>
#include <memory>
#include <string>

#include "bgapi/callbacks.hpp"
#include "bgapi/reader.hpp"

namespace bgapi {

class BlueGigaAPI : public BlueGigaCommands {
 public:
  static constexpr unsigned DEFAULT_BAUD = 115200;
  static constexpr double DEFAULT_TIMEOUT = 1.0;

  // Opens the port (8N1, no flow control) and discards what it still holds; starts nothing.
  // `callbacks` (not owned) must outlive the API; without one a plain `BlueGigaCallbacks` is used.
  // Throws IoError when the port cannot be opened, and IoError "Port P is in use by another
  // program" when another program has it open.
  explicit BlueGigaAPI(const std::string& port, BlueGigaCallbacks* callbacks = nullptr, unsigned baud = DEFAULT_BAUD,
                       double timeout = DEFAULT_TIMEOUT);
  // Stops the reader (waiting at most one read time-out, and for a handler still running) and
  // closes the port. A handler may destroy the API: the reader then dispatches nothing more and ends.
  ~BlueGigaAPI() override;
  BlueGigaAPI(const BlueGigaAPI&) = delete;
  BlueGigaAPI& operator=(const BlueGigaAPI&) = delete;

  const std::string& port() const;
  double timeout() const;

  // Starts the reader thread: handlers are called on it, in packet order.
  void start_daemon();
  // Stops the reader thread and waits for it at most one read time-out (logged when it has not
  // ended by then). From a handler it returns at once; the reader ends after that handler. The
  // reader closes the port as it ends.
  void stop_daemon();
  bool daemon_running() const;

  // One reader step: waits up to the read time-out for the bytes the current packet still lacks
  // (at most `max_read_len`) and dispatches every packet completed. Throws IoError when the port
  // failed. For programs without a reader thread.
  void poll_serial(std::size_t max_read_len = MAX_BGAPI_PACKET_SIZE);

  // Frames the command and writes every byte of it; safe from any thread (one command's bytes are
  // never interleaved with another's). Throws IoError when the port is closed or failed, and
  // EncodeError for a payload above 2047 bytes.
  void send_command(std::uint8_t packet_class, std::uint8_t packet_command, ByteView payload = {}) override;

  // Decodes one complete packet and calls its handler (on `callbacks` when given). Throws
  // InvalidValue "Unsupported techlogy type: 0x%02x" for a non-zero technology type and
  // DecodeError for a payload shorter than its fixed fields; an unknown (class, id) is ignored.
  void parse_bgapi_packet(ByteView packet, BlueGigaCallbacks* callbacks = nullptr);
  void parse_bgapi_response(std::uint8_t packet_class, std::uint8_t packet_command, ByteView rx_payload,
                            BlueGigaCallbacks* callbacks = nullptr);
  void parse_bgapi_event(std::uint8_t packet_class, std::uint8_t packet_command, ByteView rx_payload,
                         BlueGigaCallbacks* callbacks = nullptr);

  // Bytes the reader dropped to resynchronise, since the API was made.
  std::uint64_t dropped_bytes() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> _impl;  // shared with the reader thread, which may outlive the API
};

}  // namespace bgapi
