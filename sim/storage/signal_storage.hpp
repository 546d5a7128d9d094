#pragma once
// A simulated signal storage: a ring of fixed-size buckets in the flash layout the host reads
// (heads and CRCs), several endpoints whose chains interleave, the storage module's REST
// resources for every API version, the streamed readout, and fault switches. It knows every
// sample it recorded, so a readout can be checked against the truth.
//
//   SimulatedStorage storage({.version = "1.1.2"});
//   storage.record(40);                        // 40 buckets over the endpoints, as flash holds them
//   server.register_module(storage.module());  // any RestServer on the device side
//   storage.attach(transmission);              // where stream packets go (the link of the server)
//   storage.ground_truth("cbta:d");            // the samples a complete readout yields
//
// Threads: the REST handlers run on the server's loop; one streamer thread of the storage pushes
// stream packets, pacing itself on the link's queue.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brivane_firmware_api/link/transmission.hpp"
#include "brivane_firmware_api/rest/device/rest_server.hpp"
#include "sim/storage/physiology.hpp"

namespace sim {

struct SimEndpoint {
  std::string id;
  std::uint16_t idh = 0;
  std::uint16_t type = 0x0A01;  // payload type; other types carry opaque bytes
  std::uint8_t dtype = 2;       // 2: 16-bit, 3: 32-bit values
  int columns = 3;
  std::int64_t interval_us = 100000;
  int format = 0;  // time-series format 1..4; 0: each bucket the next format in turn
  int weight = 1;  // buckets recorded per round
  // What each column holds, as a wearer's body gives it; empty: values that are only easy to tell
  // apart (`columns` of them).
  std::vector<SimSignal> signals = {};
};

// One recorded sample of an endpoint.
struct SimSample {
  std::int64_t time_us = 0;
  std::vector<std::int64_t> values;
  bool operator==(const SimSample&) const = default;
};

struct StorageFaults {
  std::set<std::uint64_t> bad_head_crc;     // seqs written with a broken head CRC
  std::set<std::uint64_t> bad_payload_crc;  // seqs written with a broken payload CRC
  std::set<std::uint64_t> unknown_type;     // seqs written with a payload type nobody knows
  std::set<std::uint64_t> malformed;        // seqs whose time series has an element type nobody knows
  std::set<std::uint64_t> lost;             // seqs the storage cannot find any more (the chain breaks there)
  int stream_busy = 0;                      // the next stream requests answered 503
  bool stream_not_implemented = false;      // stream requests answered 501
  std::optional<std::size_t> cut_stream_after_bytes;  // once: the stream ends this far in
  std::optional<std::size_t> drop_link_after_buckets; // once: the link is dropped after this many
  bool never_finish_erase = false;                    // an erase stays "erasing" for good
};

struct StorageSimOptions {
  std::string version = "1.1.2";
  std::size_t bucket_size = 256;
  std::size_t bucket_count = 128;
  // Slot of the first bucket written; near the end of the ring, so indices wrap soon.
  std::size_t first_slot = 120;
  std::vector<SimEndpoint> endpoints = default_endpoints();
  std::int64_t start_time_us = 1'700'000'000'000'000;
  // While recording, one more bucket after every this many requests served (0: never).
  int record_every_requests = 0;
  std::string state = "ready";
  // Whose body the endpoints with signals record (the battery counts from start_time_us).
  std::uint64_t wearer_seed = 0;

  static std::vector<SimEndpoint> default_endpoints();
  // A sensor's storage as its firmware lays it out for a storage format (0 or 1): the logging
  // data "cbta:d" every 10 s, the preview "cbta:h" every minute, and the index, recording the
  // wearer of that seed from a morning on.
  static StorageSimOptions sensor(int storage_format, std::uint64_t seed);
};

class SimulatedStorage {
 public:
  explicit SimulatedStorage(StorageSimOptions options = {});
  ~SimulatedStorage();
  SimulatedStorage(const SimulatedStorage&) = delete;
  SimulatedStorage& operator=(const SimulatedStorage&) = delete;

  std::shared_ptr<brivane_firmware_api::RestModule> module() const { return _module; }

  // Where stream packets go from now on; replaces any earlier link and stops its stream.
  void attach(std::shared_ptr<brivane_firmware_api::TransmissionSerial> transmission);
  // Stops the stream of that link and forgets it (nothing when another link is attached).
  void detach(const brivane_firmware_api::TransmissionSerial* transmission);
  // Called when a drop-link fault fires.
  void set_link_dropper(std::function<void()> dropper);

  // Records `buckets` more buckets, the endpoints taking turns by weight. Returns false when the
  // ring is full (the state becomes "paused" while recording, "full" otherwise).
  bool record(std::size_t buckets);
  void set_faults(StorageFaults faults);
  // Erases every bucket at once, as an erase command ends; sequence numbers go on counting.
  void erase_all();
  void set_state(std::string state);
  std::string state() const;

  // The samples of every bucket of the endpoint with seq <= top (all when absent) that a
  // readout can decode, in time order.
  std::vector<SimSample> ground_truth(const std::string& endpoint,
                                      std::optional<std::uint64_t> top = std::nullopt) const;
  // Seqs of the endpoint's buckets in the ring, newest first.
  std::vector<std::uint64_t> chain(const std::string& endpoint) const;
  std::uint64_t last_seq(const std::string& endpoint) const;
  // Stream requests answered so far, stop commands received, buckets streamed.
  int stream_requests() const;
  int stop_commands() const;
  std::size_t streamed_buckets() const;
  // The raw flash image of a slot (for tests of the layout).
  std::optional<brivane_firmware_api::Bytes> slot(std::size_t index) const;

 private:
  struct Bucket;
  struct Job;
  void _build_module();
  void _tick();
  bool _record_one();
  brivane_firmware_api::Bytes _payload(const SimEndpoint& e, std::uint64_t seq, std::vector<SimSample>& samples);
  std::optional<std::size_t> _slot_of(std::uint64_t seq) const;
  void _streamer_run();
  void _stop_stream_locked();
  void _free_below(std::uint64_t seq);

  StorageSimOptions _options;
  std::shared_ptr<brivane_firmware_api::RestModule> _module;

  mutable std::mutex _mutex;
  std::condition_variable _cv;
  std::vector<std::optional<Bucket>> _slots;
  std::map<std::uint64_t, std::size_t> _seq_to_slot;
  std::map<std::string, std::uint64_t> _last_seq;
  std::map<std::string, std::int64_t> _next_time;
  std::map<std::string, std::uint64_t> _sample_counter;
  std::size_t _write_slot;
  std::uint64_t _next_seq = 1;
  std::size_t _turn = 0;
  std::string _state;
  int _state_reads = 0;  // reads since the state last changed (erase runs on them)
  std::uint64_t _requests = 0;
  StorageFaults _faults;
  std::shared_ptr<brivane_firmware_api::TransmissionSerial> _link;
  std::function<void()> _dropper;
  std::shared_ptr<Job> _job;
  std::uint8_t _next_stream_id = 1;
  int _stream_requests = 0;
  int _stop_commands = 0;
  std::size_t _streamed_buckets = 0;
  bool _closing = false;
  std::thread _streamer;
};

}  // namespace sim
