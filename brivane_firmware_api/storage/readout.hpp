#pragma once
// The resumable readout of a sensor's signal storage.
//
//   SignalStorage storage(client);                             // storage.hpp
//   ReadoutState state = storage.readout_initialize({"cbta:d"});
//   auto readout = storage.readout_stream_buckets(state);      // streamed first, then per bucket
//   while (auto element = readout.next()) {
//     if (element->data) use(*element->data);                  // a decoded ColumnTable
//     save(element->state_json);                               // the bookmark after this bucket
//   }
//   // later, maybe on a new connection:
//   ReadoutState resumed = ReadoutState::from_json(saved);
//
// ReadoutState is copy-on-write: an entry list handed out by states() or put into a JSON
// snapshot never changes afterwards, so every element's snapshot is exact for its moment.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/bytes.hpp"
#include "brivane_firmware_api/core/json.hpp"
#include "brivane_firmware_api/storage/timeseries.hpp"

namespace brivane_firmware_api {

class SignalStorage;
class RestClient;

// One endpoint of a readout: read from `top` (inclusive, newest) down to `end` (exclusive);
// `current` is the next bucket to read.
struct ReadoutEntry {
  std::string sensor_id;
  Json columns;  // null, or [[names], [indices]]: the pool column table of the endpoint
  std::uint64_t top = 0;
  std::uint64_t current = 0;
  std::uint64_t end = 0;
  bool operator==(const ReadoutEntry&) const = default;
};

class ReadoutState {
 public:
  using Entries = std::vector<ReadoutEntry>;

  // Checks the list against the schema; InvalidValue with the validator's error otherwise.
  explicit ReadoutState(const Json& entries);
  explicit ReadoutState(Entries entries);

  // {"version": 1, "states": [entries]}.
  Json to_json() const;
  // Only "version" 1 ("version not supported" otherwise); the entries as for the constructor.
  static ReadoutState from_json(const Json& object);

  // Copy-on-write. Sets "current" of that entry when a value is given.
  ReadoutState& update_state(std::size_t sensor_index, std::optional<std::uint64_t> new_current_seq = std::nullopt);
  // Copy-on-write. Sets "current" to "end".
  ReadoutState& discard_remaining(std::size_t sensor_index);

  std::shared_ptr<const Entries> states() const { return _entries; }
  const ReadoutEntry& entry(std::size_t index) const { return _entries->at(index); }
  std::size_t size() const { return _entries->size(); }
  bool done() const;
  double progress() const;

  // The JSON schema of the entry list.
  static const Json& states_schema();

 private:
  std::shared_ptr<const Entries> _entries;
};

// What a per-bucket read or a streamed bucket check found.
struct ReadBucketResult {
  std::shared_ptr<const ColumnTable> data;  // null on error or for a payload without a series
  Json error;                               // null, or the error record
  Json info;                                // "seq", "prev", "idh", "valid", "type", "psz"
};

// One per bucket delivered (and one per broken chain).
struct BucketStreamElement {
  std::string sensor_id;
  std::uint64_t seq = 0;
  std::shared_ptr<const ColumnTable> data;
  Json error;  // null, or {"code", "message", "seq"[, "sensor_id"]}
  double progress = 0;
  Json state_json;  // the bookmark right after this bucket
};

// Buckets a readout skipped, by reason. A readout with none skipped and a done state is complete.
struct SkippedBuckets {
  std::size_t not_valid = 0;     // bad head/payload CRC or "valid" false
  std::size_t type_unknown = 0;  // payload type other than a time series
  std::size_t parse_error = 0;   // payload that does not parse
  std::size_t chain_broken = 0;  // endpoints whose remaining range was discarded
  std::size_t total() const { return not_valid + type_unknown + parse_error + chain_broken; }
};

// Bytes of a payload slice whose answer fits one packet of `max_payload` bytes (a transfer
// packet with the slice URI and {"d": "<base64>"}), at most `limit`. 0 when not even one byte
// fits: a readout refuses that link rather than loop without progress.
std::size_t payload_slice_size(std::size_t max_payload, std::string_view base_uri, std::uint64_t index,
                               std::size_t offset, std::size_t limit = 144);

// The running readout: a blocking sequence of elements. Streamed while the storage allows it,
// per bucket after any problem of the stream, from the first bucket not yet delivered.
// Dropping it before the end stops a running stream on the sensor.
class BucketReadout {
 public:
  BucketReadout(SignalStorage& storage, ReadoutState& state);
  ~BucketReadout();
  BucketReadout(BucketReadout&&) noexcept;
  BucketReadout& operator=(BucketReadout&&) = delete;
  BucketReadout(const BucketReadout&) = delete;

  // The next element; null once the readout region is exhausted. Raises a REST failure of a
  // bucket read (after every element before it was delivered) and the refusal of a storage that
  // is initialising.
  std::optional<BucketStreamElement> next();

  const SkippedBuckets& skipped() const;
  // Whether the streamed protocol delivered the whole readout.
  bool streamed_completely() const;
  // Times the readout gave up streaming and went on bucket by bucket (a readout falls back at
  // most once). 0 on a healthy link to a sensor that streams.
  std::size_t stream_fallbacks() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace brivane_firmware_api
