#pragma once
// The device end of a pseudo-terminal as a byte stream: the host program opens the slave path as
// a serial port. Like a real serial line with nobody listening, bytes written while no program
// has the slave side open are lost, so a later connection never reads stale frames.

#include <atomic>
#include <mutex>
#include <string>

#include "brivane_firmware_api/core/events.hpp"
#include "sim/pty/pty.hpp"

namespace sim {

class PtyDeviceStream : public brivane_firmware_api::ByteStream {
 public:
  // Creates the pseudo-terminal (raw mode); throws IoError when none can be made.
  PtyDeviceStream();
  ~PtyDeviceStream() override;
  PtyDeviceStream(const PtyDeviceStream&) = delete;
  PtyDeviceStream& operator=(const PtyDeviceStream&) = delete;

  // The path a host opens as its serial port.
  const std::string& slave_path() const { return _pty.slave_path(); }

  void start() override {}
  // Whether a host has the slave side open now.
  bool host_connected() const { return _host_connected(); }
  void close() override;
  brivane_firmware_api::EventSequence event_source() override;
  std::size_t write(brivane_firmware_api::ByteView buffer) override;

 private:
  std::optional<brivane_firmware_api::Event> _next_chunk();
  bool _host_connected() const;

  RawPty _pty;
  int _master = -1;  // owned by `_pty`
  int _wake = -1;
  std::atomic<bool> _closed{false};
  brivane_firmware_api::OneShotSemaphore _close_once;
};

}  // namespace sim
