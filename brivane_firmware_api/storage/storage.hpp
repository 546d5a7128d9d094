#pragma once
// The host-side client of the sensor's signal storage module (base URI "/mem"): version and
// features, endpoints, state and control, usage, and the start of a readout (readout.hpp).
//
//   RestClient::Scope scope(*client);          // a client from the channel factories
//   SignalStorage storage(client);             // reads the version and every endpoint
//   storage.sensor_list();                     // {"cbta:d", "cbta:h"}
//   storage.record();  storage.record(true);   // start, stop
//   storage.erase();                           // blocks until the erase is over
//   ReadoutState state = storage.readout_initialize({"cbta:d"});
//   auto readout = storage.readout_stream_buckets(state);
//
// Every operation blocks the calling thread until the sensor has answered; REST failures raise
// the REST error of their status (rest.hpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brivane_firmware_api/rest/rest_client.hpp"
#include "brivane_firmware_api/storage/bucket.hpp"
#include "brivane_firmware_api/storage/readout.hpp"

namespace brivane_firmware_api {

// Refusals of the storage module with the fixed texts callers show.
class StorageError : public InvalidValue {
 public:
  using InvalidValue::InvalidValue;
};

inline constexpr const char* STORAGE_INITIALIZING_MESSAGE =
    "Storage is still initializing on the device. Wait until initialization is completed.";

class SignalStorage {
 public:
  using ReadoutState = brivane_firmware_api::ReadoutState;

  static constexpr std::uint16_t PAYLOAD_TYPE_TIMESERIES = brivane_firmware_api::PAYLOAD_TYPE_TIMESERIES;
  static constexpr double STREAM_PACKET_TIMEOUT = 15;  // seconds
  static constexpr int STREAM_BUSY_RETRIES = 5;
  static constexpr std::size_t SLICE_SIZE = 144;       // largest payload slice of a per-bucket read
  static constexpr int LOOKUP_LIMIT = 9;               // "prev" entries asked for per chain lookup
  static constexpr std::size_t BACKLOG_THRESHOLD = 50; // queued buckets that pause the lookups

  struct Endpoint {
    int idx = 0;
    std::string id;
    std::uint16_t idh = 0;
  };

  struct PoolDefinition {
    std::string pool_id;
    std::string sensor_id;
    int ofs = 0;
    int n_values = 0;
  };

  struct Options {
    std::string base_uri = "/mem";
    std::vector<PoolDefinition> pool_definitions;
    int parallel_requests = 10;
    double stream_packet_timeout = STREAM_PACKET_TIMEOUT;
    // Waits between polls and busy retries; tests pass one that does not sleep.
    std::function<void(std::chrono::duration<double>)> sleep;
  };

  // Reads the root resource and every endpoint. StorageError with the fixed text for an API
  // version other than 1.0.x or 1.1.x; REST errors as they come.
  explicit SignalStorage(std::shared_ptr<RestClient> client);
  SignalStorage(std::shared_ptr<RestClient> client, Options options);

  const std::string& version() const { return _version; }
  // The root resource as it answered when this object was made (its "state", "bucket_usage" ...
  // at that moment), so a caller need not read it again.
  const Json& root_answer() const { return _root_answer; }
  const std::string& version_minor() const { return _version_minor; }
  int version_patch() const { return _version_patch; }
  const std::string& base_uri() const { return _options.base_uri; }
  const Options& options() const { return _options; }
  RestClient& client() const { return *_client; }

  bool have_watermark() const { return _have_watermark; }
  bool have_storage_usage() const { return _have_storage_usage; }
  bool have_control_cmd() const { return _have_control_cmd; }
  // The version allows streaming, the client has a router, and no 501 turned it off.
  bool have_bucket_stream() const;
  // Stream requests a readout makes while the sensor answers "busy": STREAM_BUSY_RETRIES, but
  // only one on a road of one packet per frame, where a second of waiting per try is a second
  // of a radio that carries one request at a time, and the per-bucket read needs no stream.
  int stream_busy_attempts() const;

  const std::map<std::string, Endpoint>& endpoints() const { return _endpoints; }
  const std::map<std::uint16_t, std::string>& idh_to_id() const { return _idh_to_id; }
  // pool id -> [[names], [indices]]
  const std::map<std::string, Json>& pool_multi_columns() const { return _pool_multi_columns; }

  // Endpoint ids in device order, without "__index_".
  std::vector<std::string> sensor_list() const;
  std::string get_state();
  bool is_recording() { return get_state() == "recording"; }
  bool is_initializing() { return get_state() == "initializing"; }

  // "bucket_usage" / max("bucket_count", 1); StorageError("Storage usage not supported").
  double storage_usage_percent();
  // "bucket_usage" * "bucket_size"; StorageError("Storage usage not supported").
  std::uint64_t storage_usage_bytes();
  // StorageError("Watermark not supported by SignalStorage version").
  void set_watermark(std::uint64_t seq);

  void erase_start();
  bool erase_check() { return get_state() == "erasing"; }
  // Waits out "initializing", starts the erase and polls once per second while "erasing".
  void erase();
  // Start (false) or stop (true) recording. Start answered 400: StorageError("Not ready for
  // recording. You might have to erase the storage first.").
  void record(bool stop = false);

  // A new state over the given endpoints (LookupError for an unknown id). StorageError while
  // the storage initialises or reports "error".
  ReadoutState readout_initialize(const std::vector<std::string>& sensor_ids,
                                  const std::optional<std::map<std::string, std::uint64_t>>& start_position_markers = std::nullopt,
                                  const std::optional<std::map<std::string, std::uint64_t>>& end_position_markers = std::nullopt);
  // The readout itself (readout.hpp). `state` must outlive the returned sequence.
  BucketReadout readout_stream_buckets(ReadoutState& state);
  // Superseded by readout_initialize + readout_stream_buckets (logs a notice on each call): the
  // newest rows of one endpoint, read newest bucket first until `length` rows are in (all of
  // them when `length` is absent), oldest row first; with `exact`, only the last `length`.
  // Null when the endpoint holds no rows.
  std::optional<ColumnTable> tail(const std::string& sensor_id, std::optional<std::size_t> length = 256,
                                  bool exact = false);
  // endpoint id -> its "last_seq", for all endpoints or those named.
  std::map<std::string, std::uint64_t> get_current_position_markers(
      const std::optional<std::vector<std::string>>& sensor_ids = std::nullopt);

  // The endpoint of an id; LookupError when there is none.
  const Endpoint& endpoint(const std::string& sensor_id) const;
  // StorageError while the storage initialises or reports "error".
  void check_readable();
  void _disable_bucket_stream() { _stream_disabled = true; }
  void _sleep(double seconds) const;

 private:
  Json _read(const std::string& uri);
  Json _root() { return _read(_options.base_uri); }

  std::shared_ptr<RestClient> _client;
  Options _options;
  Json _root_answer;
  std::string _version;
  std::string _version_minor;
  int _version_patch = 0;
  bool _have_watermark = false;
  bool _have_storage_usage = false;
  bool _have_control_cmd = false;
  bool _version_has_stream = false;
  bool _stream_disabled = false;
  std::map<std::string, Endpoint> _endpoints;
  std::map<std::uint16_t, std::string> _idh_to_id;
  std::map<std::string, Json> _pool_multi_columns;
};

}  // namespace brivane_firmware_api
