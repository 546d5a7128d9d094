#pragma once
// Packet pipes. `Transmission` is the interface every pipe implements (the serial framing, the
// filters stacked on it, other transports); `TransmissionSettings` are the live settings of the
// framing layer at the bottom of a stack.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brivane_firmware_api/core/events.hpp"
#include "brivane_firmware_api/core/worker_thread.hpp"
#include "brivane_firmware_api/link/frame_codec.hpp"

namespace brivane_firmware_api {

// Live link settings of the serial framing. The window fields are atomics because a user of the
// link may widen them from another thread while the transmitter reads them.
struct TransmissionSettings : FrameBytes {
  // Throws InvalidValue("invalid TransmissionSerial parameters. please check them!") for an
  // unusable combination.
  explicit TransmissionSettings(int max_payload = 230, int max_pending_buffers = 8, int max_pending_bytes = 512,
                                int seq_num_history_length = 8, int max_transmit_retries = 2,
                                double ack_timeout = 2, int sync_length = 245, int sync_threshold = 237,
                                double sync_req_expiration_time = 0.5);
  TransmissionSettings(const TransmissionSettings& other);
  TransmissionSettings& operator=(const TransmissionSettings& other);

  int max_payload;
  std::atomic<int> max_pending_buffers;
  std::atomic<int> max_pending_bytes;
  int seq_num_history_length;
  int max_transmit_retries;
  double ack_timeout;
  int sync_length;
  int sync_threshold;
  double sync_req_expiration_time;
};

class Transmission : public EventSource {
 public:
  static constexpr const char* META_INCOMING = "incoming";
  static constexpr const char* META_ERROR = "error:";
  static constexpr const char* META_ERROR_NACK = "error:nack";
  static constexpr const char* META_ERROR_TO = "error:timeout";
  static constexpr const char* META_ERROR_CLOSE = "error:close";

  // Hands one packet to the pipe and returns at once. Every pushed packet ends either silently
  // (delivered) or in exactly one error event carrying the pushed bytes.
  virtual void push(ByteView packet) = 0;

  // The live settings of the framing layer at the bottom of the stack, or nullptr when there is
  // none. Filters reach it through the transmission they wrap.
  virtual TransmissionSettings* settings() {
    Transmission* inner = wrapped();
    return inner != nullptr ? inner->settings() : nullptr;
  }

  // Why the link ended, when it ended by a failure rather than by close(): the byte stream's
  // error ("Serial port /dev/ttyACM0 failed: Input/output error"). Empty while the link works or
  // after a plain close. Set before the "error:close" events are emitted, so whoever handles
  // one can name the cause. Filters report the cause of the transmission they wrap.
  virtual std::string close_cause() const {
    Transmission* inner = wrapped();
    return inner != nullptr ? inner->close_cause() : std::string();
  }

 protected:
  // The transmission this one wraps, if it is a filter.
  virtual Transmission* wrapped() const { return nullptr; }
};

// The serial framing: a reliable packet pipe over a byte stream. Pushed packets are framed with a
// checksummed header and an 8-bit sequence number, sent, and re-sent until the far end acknowledges
// them or they fail; received frames are verified, acknowledged and delivered once. Threads: a
// transmitter, a receiver and a timer. The state of packets in flight belongs to whoever holds the
// transmit role: the transmitter thread, or the receiver when it finds the role free after queueing
// the answers to what it received, so that a received frame costs no second thread a wake-up.
// The threads share the link's state with this object.
class TransmissionSerial : public Transmission {
 public:
  using Settings = TransmissionSettings;

  // Transmit priorities: higher runs first, equal priorities keep their queueing order. The stop
  // marker (nominal priority TX_PRIORITY_KILL) overtakes everything.
  static constexpr int TX_PRIORITY_KILL = -20;
  static constexpr int TX_PRIORITY_CB = 10;
  static constexpr int TX_PRIORITY_SYNC = 3;
  static constexpr int TX_PRIORITY_ACK = 2;
  static constexpr int TX_PRIORITY_PAUSE = 1;
  static constexpr int TX_PRIORITY_DATA = 0;

  // Writes are batched up to this many bytes.
  static constexpr std::size_t FLUSH_THRESHOLD = 256;

  // How long the destructor waits for the threads once the link is closed.
  static constexpr std::chrono::milliseconds STOP_TIMEOUT{5000};

  // Throws InvalidValue("invalid TransmissionSerial parameters. please check them!") for unusable
  // settings. The stream is started by start() and closed by close().
  explicit TransmissionSerial(std::shared_ptr<ByteStream> stream, std::optional<Settings> settings = std::nullopt,
                              std::chrono::milliseconds stop_timeout = STOP_TIMEOUT);
  // Closes the link and waits at most `stop_timeout` for its threads. A thread that does not end
  // (a byte stream whose sequence does not end on close) is logged and left running; it holds the
  // link's state, not this object, so it is left nothing freed.
  ~TransmissionSerial() override;
  TransmissionSerial(const TransmissionSerial&) = delete;
  TransmissionSerial& operator=(const TransmissionSerial&) = delete;

  // Starts the byte stream (its errors propagate unchanged), the three threads, and primes the link
  // with `seq_num_history_length` empty packets. Does nothing when already started or closed.
  void start() override;
  // Shuts the link down and returns at once; every unfinished packet ends in "error:close", then the
  // event sequence ends. Idempotent, callable from any thread.
  void close() override;
  // (payload, "incoming") and (pushed payload, "error:...") events; ends once the transmitter has
  // reported every unfinished packet. Events with empty data are never delivered.
  EventSequence event_source() override;
  // Throws InvalidValue("maximum payload size exceeded!") when the packet is longer than max_payload.
  void push(ByteView packet) override;
  TransmissionSettings* settings() override;
  // Pushed packets not yet framed: queued behind the window. A bulk sender that paces itself on
  // this keeps the queue short, so the packets of others are not held up behind its transfer.
  std::size_t unframed_packets() const;
  // Pushed packets whose outcome is still open: queued, or framed and not yet acknowledged. A
  // sender that wants every packet settled before it closes (a close reports the open ones as
  // "error:close") waits for 0.
  std::size_t unfinished_packets() const;
  std::string close_cause() const override;

  // The encoded frames, as they go on the wire.
  static Bytes encode_data_frame(std::uint8_t kind, std::uint8_t seq, ByteView payload) {
    return brivane_firmware_api::encode_data_frame(kind, seq, payload);
  }
  static Bytes encode_answer_frame(std::uint8_t answer, std::uint8_t seq) {
    return brivane_firmware_api::encode_answer_frame(answer, seq);
  }

 private:
  class Core;
  std::shared_ptr<Core> _core;
  std::chrono::milliseconds _stop_timeout;
  WorkerThread _transmitter;
  WorkerThread _receiver;
};

}  // namespace brivane_firmware_api
