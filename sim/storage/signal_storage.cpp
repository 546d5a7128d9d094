/*
 * Simulates a device's signal storage: a ring of fixed-size buckets filled with generated
 * recordings, read and controlled through REST routes or sent as a packet stream. Recording builds
 * a payload, packs it into the next free slot and indexes it by sequence number; buckets of one
 * endpoint are chained through their previous number. Handlers and public calls share this state
 * under one mutex, and the private helpers that touch it expect the caller to hold it. A stream
 * request copies its buckets into a job, which a dedicated thread sends without holding the mutex.
 * Configured faults damage buckets when they are recorded, or disturb lookups, streams and the
 * link later.
 */
#include "sim/storage/signal_storage.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/storage/bucket.hpp"
#include "sim/storage/timeseries_writer.hpp"

namespace sim {

using namespace brivane_firmware_api;

namespace {

Logger& sim_log() { return get_logger("sim.storage"); }

[[noreturn]] void fail(int status, const std::string& message) {
  throw RequestError(RequestErrorInfo{message, std::nullopt, std::nullopt, status, std::nullopt});
}

// Missing, non-integer and negative values end in a bad request. Handlers that call this before
// taking the lock and ticking do not count a malformed request.
std::uint64_t body_unsigned(const HandlerArgs& args, const char* key) {
  const Json& body = *args.body;
  if (!body.is_object() || !body.contains(key) || !body[key].is_number_integer() || body[key].get<std::int64_t>() < 0) {
    throw BadRequestError(fmt::format("expected a whole number \"{}\"", key));
  }
  return body[key].get<std::uint64_t>();
}

// Lowest byte first, whatever the host's byte order: 0x0105 in two bytes becomes 05 01.
void put(Bytes& out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A value for sample n, column c: spread over the type's range and easy to tell apart.
std::int64_t sample_value(std::uint64_t n, int c, std::uint8_t dtype) {
  // The n + 1 keeps the first row from hashing the column number alone. Type 2 then gives -32768
  // to 32767, the others -2000000000 to 1999999999.
  std::uint64_t h = (n + 1) * 2654435761u + static_cast<std::uint64_t>(c) * 40503u;
  h ^= h >> 13;
  if (dtype == 2) return static_cast<std::int64_t>(h % 65536) - 32768;
  return static_cast<std::int64_t>(h % 4000000000u) - 2000000000;
}

bool version_at_least(const std::string& version, int minor_patch) {
  // "1.1.P": 1.1.x versions compare by patch; 1.0.x has none of the later features.
  if (version.rfind("1.1.", 0) != 0) return false;
  // stoi takes the leading digits, so "1.1.2-x" counts as patch 2; a patch without a number throws
  // and counts as too old.
  try {
    return std::stoi(version.substr(4)) >= minor_patch;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::vector<SimEndpoint> StorageSimOptions::default_endpoints() {
  // These endpoints list no signals, so their series hold sample_value numbers instead of a
  // wearer's body data. Format 0 lets _payload rotate through the four formats.
  return {
      {"cbta:d", 0x0101, 0x0A01, 2, 3, 100000, 0, 2},
      {"cbta:h", 0x0102, 0x0A01, 3, 2, 1000000, 0, 1},
      {"__index_", 0x00FF, 0x0B01, 2, 1, 0, 0, 1},
  };
}

// Column counts are taken from the signal lists, so the constructor's check of one against the
// other holds for both layouts.
StorageSimOptions StorageSimOptions::sensor(int storage_format, std::uint64_t seed) {
  using S = SimSignal;
  StorageSimOptions options;
  std::vector<SimSignal> logging;
  std::vector<SimSignal> preview;
  std::uint8_t logging_dtype = 2;
  if (storage_format == 1) {
    logging = {S::hf_counts, S::skin_packed, S::heart_rate, S::accel_x_y, S::accel_z_battery, S::core_mc_u16, S::status};
    preview = {S::skin_dmc, S::core_mc_u16, S::heart_rate, S::heat_flux, S::status};
  } else if (storage_format == 0) {
    // The older layout keeps the logging data in 32 bits, the temperatures in m°C as measured.
    logging_dtype = 3;
    // Temperatures here need the wider type: a skin of 34.4 °C is 34400 m°C, above the 32767 that
    // a signed 16-bit value can hold.
    logging = {S::hf_counts, S::skin_mc,  S::hf1_counts, S::outer_mc, S::accel_x,
               S::accel_y,   S::accel_z, S::battery_mv, S::core_mc};
    // The preview stays at 16 bits, so 34400 m°C is stored wrapped as -1136 and has to be read
    // back as unsigned.
    preview = {S::skin_mc_u16, S::core_mc_u16, S::heart_rate, S::heat_flux};
  } else {
    throw InvalidValue(fmt::format("no simulated layout for storage format {}", storage_format));
  }
  auto columns = [](const std::vector<SimSignal>& signals) { return static_cast<int>(signals.size()); };
  options.endpoints = {
      {"cbta:d", 0x0101, 0x0A01, logging_dtype, columns(logging), 10'000'000, 0, 2, logging},
      {"cbta:h", 0x0102, 0x0A01, 2, columns(preview), 60'000'000, 0, 1, preview},
      {"__index_", 0x00FF, 0x0B01, 2, 1, 0, 0, 1},
  };
  // A Monday at half past seven in the morning, a few minutes apart from one wearer to the next.
  options.start_time_us = 1'714'980'600'000'000 + static_cast<std::int64_t>(seed % 7) * 11 * 60'000'000;
  options.wearer_seed = seed;
  return options;
}

// A recorded bucket as the host reads it (raw), next to the samples that went into it, which
// ground_truth returns for comparison. A prev of 0 ends the chain.
struct SimulatedStorage::Bucket {
  std::size_t endpoint = 0;
  std::uint64_t seq = 0;
  std::uint64_t prev = 0;
  Bytes raw;
  std::vector<SimSample> samples;
  bool decodable = true;  // a readout gets its samples
};

// One stream in progress. It owns a copy of the bucket bytes, so freeing or erasing slots cannot
// disturb it. The streamer shares ownership, and cancelled is read and written under _mutex.
// cut_after counts bytes, drop_after counts completed buckets.
struct SimulatedStorage::Job {
  std::uint8_t id = 0;
  Bytes data;
  std::size_t bucket_size = 0;
  std::shared_ptr<TransmissionSerial> link;
  bool cancelled = false;
  std::optional<std::size_t> cut_after;
  std::optional<std::size_t> drop_after;
};

// The max with 1 avoids a modulo by zero in the initializer, which runs before the body can reject
// a bucket count of 0.
SimulatedStorage::SimulatedStorage(StorageSimOptions options)
    : _options(std::move(options)),
      _slots(_options.bucket_count),
      _write_slot(_options.first_slot % std::max<std::size_t>(_options.bucket_count, 1)),
      _state(_options.state) {
  // The 64 spare bytes exceed the largest entry of HEAD in _payload (26), so its unsigned
  // subtraction cannot wrap around.
  if (_options.bucket_count == 0 || _options.bucket_size < BUCKET_OVERHEAD + 64) {
    throw InvalidValue("simulated storage needs buckets and room for a payload in them");
  }
  // _payload indexes the signals by column, so a shorter list would be read past its end.
  for (const auto& e : _options.endpoints) {
    if (!e.signals.empty() && static_cast<std::size_t>(e.columns) != e.signals.size()) {
      throw InvalidValue(fmt::format("endpoint {} has {} columns and {} signals", e.id, e.columns, e.signals.size()));
    }
  }
  for (const auto& e : _options.endpoints) _next_time[e.id] = _options.start_time_us;
  _build_module();
  // Started last: the thread uses the finished members, and an exception thrown earlier leaves no
  // joinable thread behind.
  _streamer = std::thread([this] { _streamer_run(); });
}

SimulatedStorage::~SimulatedStorage() {
  {
    // Setting the flag under the mutex means the streamer cannot miss the wake-up between testing
    // its condition and going to sleep. The lock must be released before the join, because the
    // streamer takes it again to finish.
    std::lock_guard lock(_mutex);
    _closing = true;
    _stop_stream_locked();
  }
  _cv.notify_all();
  if (_streamer.joinable()) _streamer.join();
}

// A running stream belongs to the previous link, so it is cancelled instead of being moved to the
// new one.
void SimulatedStorage::attach(std::shared_ptr<TransmissionSerial> transmission) {
  std::lock_guard lock(_mutex);
  _stop_stream_locked();
  _link = std::move(transmission);
}

void SimulatedStorage::detach(const TransmissionSerial* transmission) {
  std::lock_guard lock(_mutex);
  // A late detach from an old link must not take away a newer one that has been attached since.
  if (_link.get() != transmission) return;
  _stop_stream_locked();
  _link.reset();
}

// The dropper is called with _mutex released, so it may call back into the storage.
void SimulatedStorage::set_link_dropper(std::function<void()> dropper) {
  std::lock_guard lock(_mutex);
  _dropper = std::move(dropper);
}

// Replaces the whole set. Damage to a bucket is applied when it is recorded, so buckets already
// stored keep their bytes. The busy, cut and drop settings are used up as they take effect and
// must be set again to repeat.
void SimulatedStorage::set_faults(StorageFaults faults) {
  std::lock_guard lock(_mutex);
  _faults = std::move(faults);
}

void SimulatedStorage::set_state(std::string state) {
  std::lock_guard lock(_mutex);
  _state = std::move(state);
  _state_reads = 0;
}

std::string SimulatedStorage::state() const {
  std::lock_guard lock(_mutex);
  return _state;
}

// Writes whatever the current state is. It stops at the first occupied slot and returns false; the
// buckets written before that stay.
bool SimulatedStorage::record(std::size_t buckets) {
  std::lock_guard lock(_mutex);
  for (std::size_t i = 0; i < buckets; ++i) {
    if (!_record_one()) return false;
  }
  return true;
}

// Builds the next payload of an endpoint and advances that endpoint's time and sample counter, so
// every call continues the recording where the last one ended.
Bytes SimulatedStorage::_payload(const SimEndpoint& e, std::uint64_t seq, std::vector<SimSample>& samples) {
  Bytes out;
  if (e.type != PAYLOAD_TYPE_TIMESERIES) {
    // Other payload types get 16 counting bytes and no samples: seq 3 gives 21 to 36.
    for (int i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(seq * 7 + static_cast<std::uint64_t>(i)));
    return out;
  }
  std::size_t area = _options.bucket_size - BUCKET_OVERHEAD;
  std::size_t esize = e.dtype == 2 ? 2 : 4;
  std::size_t row_bytes = esize * static_cast<std::size_t>(e.columns);
  int format = e.format;
  // The bucket count lives under its own key beside the endpoint's sample counter. Successive
  // buckets of an endpoint use formats 1, 2, 3, 4, then 1 again.
  if (format == 0) format = static_cast<int>(_sample_counter[e.id + "#buckets"]++ % 4) + 1;
  static constexpr std::size_t HEAD[] = {0, 24, 18, 7, 26};
  // Format 3 stores an 8-byte time with each row. With 1000 bytes of area and three 16-bit
  // columns, format 1 fits (1000 - 24) / 6 = 162 rows and format 3 fits (1000 - 7) / 14 = 70.
  std::size_t per_row = row_bytes + (format == 3 ? 8 : 0);
  std::size_t rows = std::min<std::size_t>((area - HEAD[format]) / per_row, 2000);
  std::int64_t start = _next_time[e.id];
  std::uint64_t& counter = _sample_counter[e.id];
  SeriesContent content;
  content.dtype = static_cast<DType>(e.dtype);
  content.rows = rows;
  content.columns = static_cast<std::size_t>(e.columns);
  content.values.reserve(rows * content.columns);
  // The battery counts as charged at the recording's start, so its voltage falls over the recorded
  // time.
  const Wearer wearer{_options.wearer_seed, _options.start_time_us};
  for (std::size_t r = 0; r < rows; ++r) {
    SimSample s{start + static_cast<std::int64_t>(r) * e.interval_us, {}};
    std::optional<Body> body;
    if (!e.signals.empty()) body = body_at(wearer, s.time_us);
    for (int c = 0; c < e.columns; ++c) {
      std::int64_t v = body ? stored_value(e.signals[static_cast<std::size_t>(c)], *body)
                            : sample_value(counter, c, e.dtype);
      s.values.push_back(v);
      content.values.push_back(v);
    }
    ++counter;
    if (format == 3) content.index.push_back(s.time_us);
    samples.push_back(std::move(s));
  }
  // The next bucket starts one interval after this one's last row, leaving neither gap nor
  // overlap: 162 rows at 100000 µs move it on by 16.2 s.
  _next_time[e.id] = start + static_cast<std::int64_t>(rows) * e.interval_us;
  if (format == 3) {
    content.index_dtype = DType::ts;
  } else {
    content.start_time = start;
    content.interval_us = static_cast<std::int32_t>(e.interval_us);
  }
  switch (format) {
    case 1: out = write_format1(content); break;
    case 2: out = write_format2(content); break;
    case 3: out = write_format3(content); break;
    default: out = write_format4(content); break;
  }
  // Catches a HEAD entry that is too small for what its writer really produces.
  if (out.size() > area) throw std::logic_error("simulated payload larger than its bucket");
  return out;
}

bool SimulatedStorage::_record_one() {
  // An occupied slot is never overwritten. The state remembers whether recording was under way:
  // freeing buckets by watermark turns "paused" back into "recording", but "full" only into
  // "ready".
  if (_slots[_write_slot]) {
    if (_state == "recording" || _state == "paused") {
      _state = "paused";
    } else {
      _state = "full";
    }
    return false;
  }
  // The endpoints take turns by weight: with weights 2, 1, 1 the pattern is d d h i.
  std::vector<std::size_t> pattern;
  for (std::size_t i = 0; i < _options.endpoints.size(); ++i) {
    for (int w = 0; w < _options.endpoints[i].weight; ++w) pattern.push_back(i);
  }
  std::size_t index = pattern[_turn++ % pattern.size()];
  const SimEndpoint& e = _options.endpoints[index];
  Bucket bucket;
  bucket.endpoint = index;
  bucket.seq = _next_seq++;
  // Each endpoint has its own chain; the first bucket finds no entry and gets 0, which ends it.
  bucket.prev = _last_seq[e.id];
  Bytes payload = _payload(e, bucket.seq, bucket.samples);
  // Damaged before packing, so the bucket is packed around the bad payload and it is the decoding
  // that fails, not the checksum.
  if (_faults.malformed.contains(bucket.seq)) {
    payload[0] = 2;  // a dense series of an element type that does not exist
    payload[1] = 9;
  }
  BucketHead head;
  head.idh = e.idh;
  // Shorter ids are padded with zero bytes and longer ones cut at eight.
  for (std::size_t k = 0; k < 8; ++k) head.id[k] = static_cast<std::uint8_t>(k < e.id.size() ? e.id[k] : 0);
  head.psz = static_cast<std::uint16_t>(payload.size());
  head.type = _faults.unknown_type.contains(bucket.seq) ? 0x0EEE : e.type;
  head.seq = bucket.seq;
  head.prev = bucket.prev;
  bucket.raw = pack_bucket(head, payload, _options.bucket_size);
  // Flipped after packing, so the stored checksum no longer matches the bytes.
  if (_faults.bad_head_crc.contains(bucket.seq)) bucket.raw[0] ^= 0x5A;
  if (_faults.bad_payload_crc.contains(bucket.seq)) bucket.raw[BUCKET_HEAD_SIZE + 3] ^= 0x5A;
  bucket.decodable = e.type == PAYLOAD_TYPE_TIMESERIES && !_faults.unknown_type.contains(bucket.seq) &&
                     !_faults.malformed.contains(bucket.seq) &&
                     !_faults.bad_head_crc.contains(bucket.seq) && !_faults.bad_payload_crc.contains(bucket.seq);
  _last_seq[e.id] = bucket.seq;
  // The sequence number has to be used before the bucket is moved into its slot.
  _seq_to_slot[bucket.seq] = _write_slot;
  _slots[_write_slot] = std::move(bucket);
  _write_slot = (_write_slot + 1) % _slots.size();
  return true;
}

// Goes straight to "ready", unlike an erase through REST. Sequence numbers, sample times and the
// write slot carry on, so later buckets never reuse an old number.
void SimulatedStorage::erase_all() {
  std::lock_guard lock(_mutex);
  _stop_stream_locked();
  _free_below(UINT64_MAX);
  _last_seq.clear();
  _state = "ready";
  _state_reads = 0;
}

std::optional<std::size_t> SimulatedStorage::_slot_of(std::uint64_t seq) const {
  // A lost bucket is hidden only from lookups by sequence number; its slot can still be read by
  // index.
  if (_faults.lost.contains(seq)) return std::nullopt;
  auto it = _seq_to_slot.find(seq);
  if (it == _seq_to_slot.end()) return std::nullopt;
  return it->second;
}

void SimulatedStorage::_free_below(std::uint64_t seq) {
  // The map is ordered by sequence number, so the loop can stop at the first one to keep. The
  // bound is exclusive: 5 frees 1 to 4 and keeps 5.
  for (auto it = _seq_to_slot.begin(); it != _seq_to_slot.end() && it->first < seq;) {
    _slots[it->second].reset();
    it = _seq_to_slot.erase(it);
  }
}

// Samples come in ascending bucket order, with top included. Buckets a readout could not decode
// are left out; those marked lost are not, since decodable does not cover them.
std::vector<SimSample> SimulatedStorage::ground_truth(const std::string& endpoint, std::optional<std::uint64_t> top) const {
  std::lock_guard lock(_mutex);
  std::vector<SimSample> out;
  for (const auto& [seq, slot] : _seq_to_slot) {
    const Bucket& b = *_slots[slot];
    if (_options.endpoints[b.endpoint].id != endpoint || (top && seq > *top) || !b.decodable) continue;
    out.insert(out.end(), b.samples.begin(), b.samples.end());
  }
  return out;
}

// Newest first, the order in which a host follows the prev links.
std::vector<std::uint64_t> SimulatedStorage::chain(const std::string& endpoint) const {
  std::lock_guard lock(_mutex);
  std::vector<std::uint64_t> out;
  for (auto it = _seq_to_slot.rbegin(); it != _seq_to_slot.rend(); ++it) {
    if (_options.endpoints[_slots[it->second]->endpoint].id == endpoint) out.push_back(it->first);
  }
  return out;
}

// Stays valid after the bucket itself was freed by a watermark; an erase resets it to 0.
std::uint64_t SimulatedStorage::last_seq(const std::string& endpoint) const {
  std::lock_guard lock(_mutex);
  auto it = _last_seq.find(endpoint);
  return it == _last_seq.end() ? 0 : it->second;
}

int SimulatedStorage::stream_requests() const {
  std::lock_guard lock(_mutex);
  return _stream_requests;
}
int SimulatedStorage::stop_commands() const {
  std::lock_guard lock(_mutex);
  return _stop_commands;
}
std::size_t SimulatedStorage::streamed_buckets() const {
  std::lock_guard lock(_mutex);
  return _streamed_buckets;
}

std::optional<Bytes> SimulatedStorage::slot(std::size_t index) const {
  std::lock_guard lock(_mutex);
  if (index >= _slots.size() || !_slots[index]) return std::nullopt;
  return _slots[index]->raw;
}

// Lets the recording grow while a host talks to the device. With a setting of 5, requests 5, 10,
// 15 each add a bucket if the state is "recording" at that moment.
void SimulatedStorage::_tick() {
  ++_requests;
  if (_options.record_every_requests > 0 && _state == "recording" &&
      _requests % static_cast<std::uint64_t>(_options.record_every_requests) == 0) {
    _record_one();
  }
}

// The streamer holds its own reference, so it sees the flag and stops before its next packet,
// while the empty _job keeps it from picking the job up again.
void SimulatedStorage::_stop_stream_locked() {
  if (_job) _job->cancelled = true;
  _job.reset();
}

void SimulatedStorage::_build_module() {
  _module = std::make_shared<RestModule>("sim.storage", "SimulatedStorage");
  RestModule& m = *_module;
  const bool usage = version_at_least(_options.version, 1);
  const bool control = usage;
  const bool stream = version_at_least(_options.version, 2);

  m.route("read_root", "/mem", "R", [this, usage](const HandlerArgs&) {
    std::lock_guard lock(_mutex);
    _tick();
    // The erase runs on the state reads of whoever waits for it: a few "erasing", then one
    // "initializing", then "ready".
    ++_state_reads;
    // After an erase, reads 1 and 2 answer "erasing", read 3 "initializing" and read 4 "ready".
    // The counter restarts at 1 because the read that changes the state already reports the new
    // one.
    if (_state == "erasing" && _state_reads > 2 && !_faults.never_finish_erase) {
      _state = "initializing";
      _state_reads = 1;
    } else if (_state == "initializing" && _state_reads > 1 && _seq_to_slot.empty()) {
      _state = "ready";
      _state_reads = 1;
    }
    Json root{{"version", _options.version},
              {"endpoint_count", _options.endpoints.size()},
              {"state", _state}};
    if (usage) {
      root["bucket_usage"] = _seq_to_slot.size();
      root["bucket_count"] = _slots.size();
      root["bucket_size"] = _options.bucket_size;
    }
    return root;
  });

  // Shared by the root update and the control commands, with _mutex held. The buckets are gone at
  // once; only the reported state takes its time.
  auto erase = [this] {
    _stop_stream_locked();
    _free_below(UINT64_MAX);
    _last_seq.clear();
    _state = "erasing";
    _state_reads = 0;
  };
  auto start = [this] {
    // "full" and "paused" are accepted without any change, since only freeing buckets can get them
    // going again.
    if (_state != "ready" && _state != "full" && _state != "paused") fail(STATUS_CODE_BADREQ, "not ready");
    if (_state == "ready") _state = "recording";
  };
  auto stop = [this] {
    if (_state == "recording") _state = "ready";
    if (_state == "paused") _state = "full";
  };

  m.route("update_root", "/mem", "U", [this, erase, start, stop](const HandlerArgs& args) {
    std::lock_guard lock(_mutex);
    _tick();
    const Json& body = *args.body;
    std::string wanted = body.is_object() && body.contains("state") && body["state"].is_string()
                             ? body["state"].get<std::string>()
                             : "";
    if (wanted == "erasing") {
      erase();
    } else if (wanted == "recording") {
      start();
    } else if (wanted == "ready") {
      stop();
    } else {
      throw BadRequestError("unknown state");
    }
    return Json();
  });

  if (control) {
    m.route("create_control", "/mem/:command", "C", [this, erase, start, stop](const HandlerArgs& args) {
      std::lock_guard lock(_mutex);
      _tick();
      std::string command = args.text("command");
      if (command == "erase") {
        erase();
      } else if (command == "start") {
        start();
      } else if (command == "stop") {
        stop();
      } else if (command == "stream" || command == "list") {
        fail(STATUS_CODE_NOTFOUND, "View not found");
      } else {
        throw NotFoundError("no such command");
      }
      return Json();
    });
    m.route("update_watermark", "/mem/watermark", "U", [this](const HandlerArgs& args) {
      std::uint64_t seq = body_unsigned(args, "seq");
      std::lock_guard lock(_mutex);
      _tick();
      // The state only moves on if the watermark really freed something; otherwise the next slot
      // is still occupied.
      std::size_t before = _seq_to_slot.size();
      _free_below(seq);
      if (_seq_to_slot.size() < before) {
        if (_state == "full") _state = "ready";
        if (_state == "paused") _state = "recording";
      }
      return Json();
    });
  }

  m.route("read_endpoint", "/mem/endpoint/#index", "R", [this](const HandlerArgs& args) {
    std::lock_guard lock(_mutex);
    _tick();
    auto index = static_cast<std::size_t>(args.index("index"));
    if (index >= _options.endpoints.size()) throw NotFoundError("no such endpoint");
    const SimEndpoint& e = _options.endpoints[index];
    return Json{{"id", e.id}, {"idh", e.idh}, {"last_seq", _last_seq[e.id]}};
  });

  m.route("a_create_list", "/mem/list", "C", [this](const HandlerArgs& args) {
    std::uint64_t seq = body_unsigned(args, "seq");
    std::uint64_t limit = body_unsigned(args, "limit");
    std::lock_guard lock(_mutex);
    _tick();
    auto slot = _slot_of(seq);
    if (!slot) throw NotFoundError("no bucket with that seq");
    Json prev = Json::array();
    // Walks the chain backwards until the limit, its end, or a bucket that is freed or lost. With
    // buckets 1, 2, 5, 6 of one endpoint in slots 0, 1, 4, 5, asking for 6 with limit 2 gives idx
    // 5 and prev 4, 1.
    std::uint64_t p = _slots[*slot]->prev;
    while (prev.size() < limit && p != 0) {
      auto s = _slot_of(p);
      if (!s) break;
      prev.push_back(*s);
      p = _slots[*s]->prev;
    }
    return Json{{"idx", *slot}, {"prev", prev}};
  });

  m.route("read_bucket_info", "/mem/r/#index/c", "R", [this](const HandlerArgs& args) {
    std::lock_guard lock(_mutex);
    _tick();
    auto index = static_cast<std::size_t>(args.index("index"));
    if (index >= _slots.size() || !_slots[index]) throw NotFoundError("empty slot");
    // Checked from the stored bytes, so injected damage shows up in the answer.
    RawBucketCheck check = check_raw_bucket(_slots[index]->raw);
    const BucketHead& h = check.head;
    return Json{{"seq", h.seq}, {"prev", h.prev},   {"idh", h.idh},
                {"valid", check.head_ok && check.valid}, {"type", h.type}, {"psz", h.psz}};
  });

  m.route("read_bucket_slice", "/mem/r/#index/#offset/#length", "R", [this](const HandlerArgs& args) {
    std::unique_lock lock(_mutex);
    _tick();
    auto index = static_cast<std::size_t>(args.index("index"));
    auto offset = static_cast<std::size_t>(args.index("offset"));
    auto length = static_cast<std::size_t>(args.index("length"));
    if (index >= _slots.size() || !_slots[index]) throw NotFoundError("empty slot");
    std::size_t area = _options.bucket_size - BUCKET_OVERHEAD;
    // Offsets count from the payload's start, and both ends are clamped to the area: with 1000
    // bytes, offset 900 and length 200 yield the last 100, and an offset past the end yields
    // nothing.
    std::size_t from = std::min(offset, area);
    std::size_t to = std::min(area, from + length);
    const Bytes& raw = _slots[index]->raw;
    Json answer{{"d", base64_encode(ByteView(raw).subspan(BUCKET_HEAD_SIZE + from, to - from))}};
    // Per bucket, a bucket counts once the slice reaching its payload's end went out.
    std::function<void()> dropper;
    if (_faults.drop_link_after_buckets && to >= unpack_bucket_head(raw).psz) {
      if (*_faults.drop_link_after_buckets <= 1) {
        _faults.drop_link_after_buckets.reset();
        dropper = _dropper;
      } else {
        --*_faults.drop_link_after_buckets;
      }
    }
    // The slot's bytes are already copied into the answer, so the lock can go before the dropper
    // runs.
    lock.unlock();
    if (dropper) dropper();
    return answer;
  });

  m.route("b_create_stream", "/mem/stream", "C", [this, stream](const HandlerArgs& args) {
    const Json& body = *args.body;
    std::lock_guard lock(_mutex);
    _tick();
    if (!stream || _faults.stream_not_implemented) fail(STATUS_CODE_NOTIMPL, "Not Implemented");
    // Handled before the busy fault and the body checks, so a stop gets through even then.
    if (body.is_object() && body.contains("stop")) {
      ++_stop_commands;
      _stop_stream_locked();
      return Json();
    }
    ++_stream_requests;
    if (_faults.stream_busy > 0) {
      --_faults.stream_busy;
      fail(STATUS_CODE_UNAVAILABLE, "Service Unavailable");
    }
    std::uint64_t seq = body_unsigned(args, "seq");
    std::uint64_t end = body_unsigned(args, "end");
    if (!_link) fail(STATUS_CODE_UNAVAILABLE, "no link");
    // Only one stream runs at a time, and the old one is replaced only once the new request has
    // passed its checks.
    _stop_stream_locked();
    auto job = std::make_shared<Job>();
    job->id = _next_stream_id++;
    job->bucket_size = _options.bucket_size;
    job->link = _link;
    // Taken out of the faults, so they hit this stream only and a retry runs undisturbed.
    job->cut_after = std::exchange(_faults.cut_stream_after_bytes, std::nullopt);
    job->drop_after = std::exchange(_faults.drop_link_after_buckets, std::nullopt);
    // The chain from seq down to end, as it stands now; buckets recorded meanwhile are newer.
    for (std::uint64_t s = seq; s > end;) {
      // A missing bucket ends the stream's data early. If even the first is missing, the data is
      // empty and the host gets a single end packet without content.
      auto slot = _slot_of(s);
      if (!slot) break;
      const Bucket& b = *_slots[*slot];
      job->data.insert(job->data.end(), b.raw.begin(), b.raw.end());
      s = b.prev;
    }
    _job = job;
    _cv.notify_all();
    return Json{{"id", job->id}, {"bucket_size", _options.bucket_size}};
  });
}

void SimulatedStorage::_streamer_run() {
  set_thread_name("sim-storage");
  std::unique_lock lock(_mutex);
  while (!_closing) {
    _cv.wait(lock, [&] { return _closing || (_job && !_job->cancelled); });
    if (_closing) break;
    // An own reference keeps the job alive when a handler cancels or replaces it during the
    // unlocked sending.
    std::shared_ptr<Job> job = _job;
    lock.unlock();
    try {
      std::size_t max_data = static_cast<std::size_t>(job->link->settings()->max_payload) - PacketBucketStream::HEADER_SIZE;
      // A cut stream still ends with a regular end packet, so its last bucket arrives incomplete.
      std::size_t total = job->cut_after ? std::min(*job->cut_after, job->data.size()) : job->data.size();
      std::uint16_t counter = 0;
      std::size_t offset = 0;
      bool dropped = false;
      do {
        // Push the next packet only when nothing waits behind the window. Keeps REST answers from
        // being held up behind the stream, and keeps the counter order on the wire: the framing
        // sends a new packet that fits the window at once, past those still waiting, so the
        // short end packet would otherwise overtake the full packet before it.
        while (job->link->unframed_packets() > 0) {
          {
            std::lock_guard check(_mutex);
            // This leaves only the waiting loop; the same test below it then leaves the sending
            // loop.
            if (job->cancelled || _closing) break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        {
          std::lock_guard check(_mutex);
          if (job->cancelled || _closing) break;
        }
        std::size_t n = std::min(max_data, total - offset);
        bool last = offset + n >= total;
        Bytes packet;
        // The length covers the header as well. The counter further down wraps to 0 after 65535.
        put(packet, PacketBucketStream::HEADER_SIZE + n, 2);
        packet.push_back(PacketBucketStream::PACKET_TYPE);
        packet.push_back(job->id);
        packet.push_back(last ? PacketBucketStream::FLAG_END : 0);
        put(packet, counter++, 2);
        packet.insert(packet.end(), job->data.begin() + static_cast<std::ptrdiff_t>(offset),
                      job->data.begin() + static_cast<std::ptrdiff_t>(offset + n));
        // Whole buckets are counted by division: with 1000-byte buckets, a packet moving the
        // offset from 900 to 1200 goes from 0 to 1 and completes one.
        std::size_t buckets_before = offset / job->bucket_size;
        offset += n;
        job->link->push(packet);
        std::size_t buckets_done = offset / job->bucket_size - buckets_before;
        std::function<void()> dropper;
        {
          std::lock_guard count(_mutex);
          _streamed_buckets += buckets_done;
          if (job->drop_after) {
            // The subtraction in the other branch cannot go below zero, because it runs only if
            // nothing was completed or more buckets remain than were completed.
            if (buckets_done > 0 && *job->drop_after <= buckets_done) {
              dropper = _dropper;
              job->drop_after.reset();
            } else {
              *job->drop_after -= buckets_done;
            }
          }
        }
        if (dropper) {
          dropper();
          dropped = true;
        }
      } while (offset < total && !dropped);
    } catch (...) {
      // A failed link ends only this job; the thread goes on to wait for the next.
      log_exception(sim_log(), LogLevel::warning, "streaming buckets failed");
    }
    lock.lock();
    // A newer job may have been set during the sending and must not be cleared here.
    if (_job == job) _job.reset();
  }
}

}  // namespace sim
