#pragma once
// The simulated sensor's bootloader: the firmware description "/fw", the control resource
// "/fw/control" (erase, flash, "max_chunk_size") and the chunk resource "/fw/#offset/#length".
// An erase takes time; a flash checks the image written since the erase (every byte from 0 to the
// end written, the length and the hash it carries) and only then runs the new version. Fault
// switches play the sensors that go wrong.
//
//   SimulatedBootloader bootloader(description);
//   server.register_module(bootloader.module());
//   bootloader.set_link_dropper([&] { link.cut(); });

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brivane_firmware_api/rest/device/rest_server.hpp"
#include "sim/firmware/image.hpp"

namespace sim {

struct FirmwareDescription {
  std::string model = "TAVO-2";
  std::string devid = "TAVO-SIM-0001";
  // The server's id of the channel ("1": "stable" in the simulated server's catalogue); served
  // as a number, as the sensor does.
  std::string channel = "1";
  std::string version = "0.4.2";
  std::string bl = "ble-dfu";
  std::string key = "k-0001";
};

struct BootloaderFaults {
  bool no_bootloader = false;       // "/fw" says "info": false and the upload resources are absent
  bool factory = false;             // "/fw" says "factory": true
  std::optional<std::int64_t> reported_max_chunk_size;  // a wrong "max_chunk_size" to answer
  // Chunk writes at this offset are refused (503) this many times.
  std::optional<std::int64_t> refuse_chunk_at;
  int refuse_times = 1;
  // Once this many chunk bytes have been written since the erase, the link is dropped (once).
  std::optional<std::int64_t> drop_link_after_bytes;
  bool refuse_flash = false;        // the flash command is answered 500
};

struct BootloaderOptions {
  std::int64_t max_chunk_size = 128;
  std::int64_t flash_size = 256 * 1024;
  std::chrono::milliseconds erase_time{150};
  BootloaderFaults faults;
};

class SimulatedBootloader {
 public:
  explicit SimulatedBootloader(FirmwareDescription description = {}, BootloaderOptions options = {});

  std::shared_ptr<brivane_firmware_api::RestModule> module() const { return _module; }
  // How the sensor drops its link (the host of the simulation cuts it).
  void set_link_dropper(std::function<void()> dropper);
  void set_faults(BootloaderFaults faults);
  // Called on the server's thread before each chunk write is taken, with its offset; a test can
  // hold the upload in the middle of the flash here.
  void set_chunk_hook(std::function<void(std::int64_t offset)> hook);

  // The version the sensor runs (it changes only with a good flash).
  std::string version() const;
  std::string hash() const;
  // The image of the last good flash (empty before one).
  Bytes flashed_image() const;
  // The bytes written since the last erase, up to the highest end written.
  Bytes staged_image() const;
  int erase_count() const;
  int flash_count() const;
  // (offset, length) of every chunk write that was accepted, in order.
  std::vector<std::pair<std::int64_t, std::int64_t>> chunk_writes() const;

 private:
  void _build_module();
  bool _erasing_locked() const;

  mutable std::mutex _mutex;
  FirmwareDescription _description;
  BootloaderOptions _options;
  std::string _hash;
  Bytes _flash;                 // the staging area, erased to 0xFF
  std::vector<bool> _written;   // per byte since the erase
  std::int64_t _staged_end = 0;
  std::int64_t _bytes_since_erase = 0;
  bool _erased = false;
  bool _dropped = false;
  int _refusals_left = 0;
  std::chrono::steady_clock::time_point _erase_done{};
  Bytes _flashed;
  int _erase_count = 0;
  int _flash_count = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> _chunks;
  std::function<void()> _dropper;
  std::function<void(std::int64_t)> _chunk_hook;
  std::shared_ptr<brivane_firmware_api::RestModule> _module;
};

}  // namespace sim
