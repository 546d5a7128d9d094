#pragma once
// Packet pipes. `Transmission` is the interface every pipe implements (the serial framing, the
// filters stacked on it, other transports); `TransmissionSettings` are the live settings of the
// framing layer at the bottom of a stack.

#include <atomic>
#include <string>

#include "brivane_firmware_api/events.hpp"

namespace brivane_firmware_api {

// Live link settings of the serial framing. The window fields are atomics because a user of the
// link may widen them from another thread while the transmitter reads them.
struct TransmissionSettings {
  static constexpr std::uint8_t TMS_HEAD_DATA = 0x5A;
  static constexpr std::uint8_t TMS_HEAD_DATA_NOACK = 0x55;
  static constexpr std::uint8_t TMS_HEAD_ACK = 0xA5;
  static constexpr std::uint8_t TMS_ACK = 0xDA;
  static constexpr std::uint8_t TMS_NACK = 0x93;
  static constexpr std::uint8_t TMS_NACK_OL = 0x26;
  static constexpr std::uint8_t TMS_SYNC_RQ_VALUE = 0xFF;
  static constexpr std::uint8_t TMS_SYNC_ANS_VALUE = 0x00;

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

 protected:
  // The transmission this one wraps, if it is a filter.
  virtual Transmission* wrapped() const { return nullptr; }
};

}  // namespace brivane_firmware_api
