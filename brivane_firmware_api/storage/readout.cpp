/*
 * Reads buckets from a sensor's storage, newest first along each endpoint's chain, and hands them
 * out one at a time with a snapshot of the readout state. next() runs step() until an element is
 * queued or the readout is done. The streamed protocol is used when the storage offers it; if that
 * breaks down, the per-bucket protocol carries on from the shared ReadoutState, which emit() has
 * already moved past each delivered bucket. That second path looks up chains in batches, queues
 * the buckets by seq and reads several in parallel. Buckets that cannot be used become error
 * records and are counted.
 */
#include "brivane_firmware_api/storage/readout.hpp"

#include <algorithm>
#include <queue>

#include <fmt/format.h>

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/link/bucket_stream_router.hpp"
#include "brivane_firmware_api/storage/storage.hpp"

namespace brivane_firmware_api {

namespace {

Logger& storage_log() { return get_logger("brivane.device.storage"); }

// "sensor_id" is left out where the record names no endpoint (parse errors).
Json error_record(const char* code, std::string message, std::uint64_t seq, std::optional<Json> sensor_id) {
  Json record{{"code", code}, {"message", std::move(message)}, {"seq", seq}};
  if (sensor_id) record["sensor_id"] = *sensor_id;
  return record;
}

// A sensor whose idh is not known arrives here as null and appears in messages as "None".
std::string name_of(const Json& sensor) { return sensor.is_string() ? sensor.get<std::string>() : "None"; }

// contains() has to come first, since operator[] on a const object requires the key to exist.
bool is_unsigned(const Json& object, const char* key) {
  return object.contains(key) && object[key].is_number_integer() && object[key].get<std::int64_t>() >= 0;
}

// A bucket info record as a lookup needs it; StorageError for one that lacks a field.
Json checked_info(const Json& info, bool need_psz) {
  bool ok = info.is_object() && is_unsigned(info, "seq") && is_unsigned(info, "prev") && is_unsigned(info, "idh") &&
            is_unsigned(info, "type") && info.contains("valid") && info["valid"].is_boolean() &&
            (!need_psz || is_unsigned(info, "psz"));
  if (!ok) throw StorageError("bucket info without the expected fields: " + info.dump());
  return info;
}

}  // namespace

// Computes how many payload bytes one answer can carry once they are Base64 text inside a transfer
// packet. The result is 0 when the overhead uses up the packet, which callers must handle.
std::size_t payload_slice_size(std::size_t max_payload, std::string_view base_uri, std::uint64_t index,
                               std::size_t offset, std::size_t limit) {
  // Transfer head, the URI with its terminator (the length field at its widest), {"d": "..."}
  // and the payload's terminator.
  std::size_t uri_size = fmt::format("{}/r/{}/{}/{}", base_uri, index, offset, limit).size() + 1;
  std::size_t overhead = PacketTransfer::HEADER_SIZE + uri_size + 9 + 1;
  // Compared before subtracting, because the unsigned difference would wrap to a huge number.
  std::size_t chars = max_payload > overhead ? max_payload - overhead : 0;
  // Base64 turns 3 bytes into 4 characters, and only whole groups count: 150 characters hold 37
  // groups, so 111 bytes, which encode to 148 characters.
  return std::min(limit, chars / 4 * 3);
}

// Holds the whole state of one readout. It refers to the storage and the ReadoutState without
// owning them, so both must outlive it.
struct BucketReadout::Impl {
  SignalStorage& storage;
  ReadoutState& state;
  // Elements produced but not yet handed out; one step can add several, as a packet may complete
  // more than one bucket.
  std::deque<BucketStreamElement> out;
  SkippedBuckets skipped;
  enum class Phase { start, stream, per_bucket, done } phase = Phase::start;
  bool streamed_all = false;
  std::size_t fallbacks = 0;
  bool summary_logged = false;
  // An exception from a step, kept until `out` is drained and then thrown once by next().
  std::exception_ptr failure;

  // ---- streamed protocol ----
  std::shared_ptr<BucketStreamQueue> queue;
  // Index into the state's entries of the chain being streamed; chains are streamed one after
  // another.
  std::size_t chain = 0;
  std::optional<BucketStreamSplitter> splitter;
  // The seq the next streamed bucket must carry: first the entry's current, then the prev of each
  // accepted bucket.
  std::uint64_t expected_seq = 0;
  // Exclusive bound: only buckets with a seq above it belong to the readout.
  std::uint64_t chain_end = 0;
  std::uint16_t expected_idh = 0;

  // ---- per-bucket protocol ----
  struct Lookup {
    // Where the next list request starts; it moves down the chain batch by batch until it reaches
    // `end`, which is itself not read.
    std::uint64_t seq = 0;
    std::uint64_t end = 0;
    bool active = false;
    // Stays null unless the chain broke; _finish_per_bucket delivers it after the buckets that
    // were still reachable.
    Json error;  // the record of a broken chain
  };
  struct Pending {
    std::uint64_t seq;
    std::size_t state_index;
    // The bucket's position in the sensor's storage, used in the read URIs; it is unrelated to the
    // order of seq.
    std::uint64_t storage_index;
    Json info;
    // Newest first; among equal seqs the earlier endpoint, then the lower storage index.
    bool operator<(const Pending& o) const {
      if (seq != o.seq) return seq < o.seq;
      if (state_index != o.state_index) return state_index > o.state_index;
      return storage_index > o.storage_index;
    }
  };
  struct InFlight {
    Pending item;
    std::vector<std::pair<std::size_t, std::size_t>> slices;  // offset, length
    // Matches `slices` index by index. Both stay empty for buckets that are not read ahead.
    std::vector<std::shared_ptr<Request>> requests;
  };
  // One per entry of the state, at the same index.
  std::vector<Lookup> lookups;
  std::priority_queue<Pending> pending;
  // Reads under way, completed from the front. Answers may arrive in any order, but elements leave
  // in the order the reads were started.
  std::deque<InFlight> fifo;

  Impl(SignalStorage& s, ReadoutState& st) : storage(s), state(st) {}

  // A readout dropped in mid-stream still has to unsubscribe its queue and stop the sensor.
  // Destructors are noexcept by default, so an exception escaping here would end the program.
  ~Impl() {
    try {
      if (phase == Phase::stream) _end_stream(false, /*abandoned=*/true);
    } catch (...) {
      log_exception(storage_log(), LogLevel::warning, "ending an abandoned bucket stream failed");
    }
  }

  std::string uri(const std::string& suffix) const { return storage.base_uri() + suffix; }

  void step() {
    switch (phase) {
      case Phase::start:
        storage.check_readable();
        phase = storage.have_bucket_stream() ? Phase::stream : Phase::per_bucket;
        if (phase == Phase::per_bucket) _start_per_bucket();
        return;
      case Phase::stream:
        _stream_step();
        return;
      case Phase::per_bucket:
        _per_bucket_step();
        return;
      case Phase::done:
        return;
    }
  }

  // Moves the entry to the bucket's prev before the snapshot is taken, so resuming from the
  // snapshot starts behind this bucket. Buckets with an error record move it as well, otherwise a
  // resumed readout would meet them again.
  void emit(std::size_t index, std::uint64_t seq, const ReadBucketResult& result) {
    if (!result.info.is_null()) state.update_state(index, result.info["prev"].get<std::uint64_t>());
    out.push_back({state.entry(index).sensor_id, seq, result.data, result.error, state.progress(), state.to_json()});
  }

  void log_summary() {
    if (summary_logged) return;
    summary_logged = true;
    if (skipped.total() == 0) return;
    storage_log().warning(
        "readout skipped {} buckets (not valid: {}, unknown type: {}, parse error: {}, broken chains: {})",
        skipped.total(), skipped.not_valid, skipped.type_unknown, skipped.parse_error, skipped.chain_broken);
  }

  // ---- streamed protocol ----------------------------------------------------------------------

  void _send_stop() {
    try {
      storage.client().create(uri("/stream"), Json{{"stop", true}})->wait(false);
    } catch (...) {
      // The stop only tidies up the sensor's side; its failure changes nothing here.
    }
  }

  // Every way out of the streamed protocol passes through here. A completed or abandoned stream
  // finishes the readout; any other end switches to the per-bucket protocol. Queue and splitter
  // are released first, and the sensor is told to stop unless it has sent everything.
  void _end_stream(bool completed, bool abandoned = false) {
    if (queue && storage.client().bucket_stream_router) storage.client().bucket_stream_router->unsubscribe(queue);
    queue.reset();
    splitter.reset();
    if (!completed) _send_stop();
    streamed_all = completed;
    if (abandoned) {
      phase = Phase::done;
      return;
    }
    if (completed) {
      phase = Phase::done;
      return;
    }
    ++fallbacks;
    storage_log().info("continuing readout with the classic per-bucket protocol");
    phase = Phase::per_bucket;
    // Starts from the state's entries, which emit() has kept current, so buckets already delivered
    // are not read twice.
    _start_per_bucket();
  }

  // Asks the sensor to stream one chain and prepares the splitter for it. Returns false when
  // streaming should be given up, which the caller turns into the fallback.
  bool _request_stream(const ReadoutEntry& e) {
    const int attempts = storage.stream_busy_attempts();
    for (int attempt = 0; attempt < attempts; ++attempt) {
      auto request = storage.client().create(uri("/stream"), Json{{"seq", e.current}, {"end", e.end}});
      request->wait(false);
      int status = request->status_code();
      if (status == STATUS_CODE_UNAVAILABLE) {
        // Without a retry there is nothing to wait for; ending the stream sends the one stop.
        if (attempts == 1) {
          storage_log().info("bucket stream for \"{}\" busy, giving up on streaming at once", e.sensor_id);
          return false;
        }
        // Asks the sensor to end whatever stream keeps it busy before the next attempt.
        _send_stop();
        storage._sleep(1);
        continue;
      }
      // There is no return here: the status is not OK either, so the next branch logs it and gives
      // up.
      if (status == STATUS_CODE_NOTIMPL) storage._disable_bucket_stream();
      if (status != STATUS_CODE_OK) {
        storage_log().info("bucket stream request for \"{}\" failed ({})", e.sensor_id, request->status_message());
        return false;
      }
      Json answer;
      try {
        answer = request->response();
      } catch (const std::exception& error) {
        storage_log().info("bucket stream request for \"{}\" failed ({})", e.sensor_id, error.what());
        return false;
      }
      // These bounds protect what follows: an id of 256 would wrap to 0 in the cast to 8 bits, and
      // a size below BUCKET_OVERHEAD would make the splitter's constructor throw.
      if (!answer.is_object() || !is_unsigned(answer, "id") || answer["id"].get<std::uint64_t>() > 255 ||
          !is_unsigned(answer, "bucket_size") || answer["bucket_size"].get<std::uint64_t>() < BUCKET_OVERHEAD ||
          answer["bucket_size"].get<std::uint64_t>() > 0x10000) {
        storage_log().info("bucket stream request for \"{}\" failed (unusable answer {})", e.sensor_id, answer.dump());
        return false;
      }
      // A new splitter for each chain, so the packet counter is expected to start at 0 again.
      splitter.emplace(static_cast<std::uint8_t>(answer["id"].get<std::uint64_t>()),
                       answer["bucket_size"].get<std::size_t>());
      expected_seq = e.current;
      chain_end = e.end;
      expected_idh = storage.endpoint(e.sensor_id).idh;
      return true;
    }
    storage_log().info("bucket stream for \"{}\" stayed busy, giving up on streaming", e.sensor_id);
    return false;
  }

  // Does one small piece of work per call: skip a finished chain, request a stream, or take in one
  // packet. A missing splitter means that no chain is open.
  void _stream_step() {
    if (!queue) {
      // Subscribed before the first request, so that packets sent right after the answer are not
      // missed.
      queue = std::make_shared<BucketStreamQueue>();
      storage.client().bucket_stream_router->subscribe(queue);
    }
    if (!splitter) {
      if (chain >= state.size()) return _end_stream(true);
      ReadoutEntry e = state.entry(chain);
      // Nothing is left to read in this chain, and asking the sensor for it would be pointless.
      if (e.current <= e.end) {
        ++chain;
        return;
      }
      if (!_request_stream(e)) return _end_stream(false);
      return;
    }
    const std::string id = state.entry(chain).sensor_id;
    auto item = queue->pop_for(std::chrono::duration<double>(storage.options().stream_packet_timeout));
    // The outer value is empty when no packet came in time; the inner one is checked separately
    // below.
    if (!item) {
      storage_log().warning("bucket stream for \"{}\" timed out", id);
      return _end_stream(false);
    }
    if (!*item) return _end_stream(false);  // the link shut down
    auto fed = splitter->feed(**item);
    // The packet belongs to another stream, such as one stopped earlier; the next step simply
    // waits again with a full timeout.
    if (fed == BucketStreamSplitter::Fed::other_stream) return;
    if (fed == BucketStreamSplitter::Fed::lost) {
      storage_log().warning("bucket stream for \"{}\" lost packets (got {}, expected {})", id,
                            splitter->last_counter(), splitter->expected_counter());
      return _end_stream(false);
    }
    while (auto bucket = splitter->take_bucket()) {
      // With current 90 and end 40, buckets 90, 70 and 50 may arrive; if 50 has prev 30,
      // expected_seq becomes 30 and one more bucket is too many.
      if (expected_seq <= chain_end) {
        storage_log().warning("bucket stream for \"{}\" sent more buckets than requested", id);
        return _end_stream(false);
      }
      auto result = _process_streamed_bucket(*bucket, id, expected_seq, expected_idh);
      if (!result) {
        storage_log().warning("bucket stream for \"{}\" out of sync at seq={}", id, expected_seq);
        return _end_stream(false);
      }
      std::uint64_t seq = expected_seq;
      emit(chain, seq, *result);
      // Only a bucket with a verified head gets this far, so its prev can be relied on to name the
      // next one.
      expected_seq = result->info["prev"].get<std::uint64_t>();
    }
    // Checked after the buckets are taken out, because the packet that ends the stream can also
    // carry data.
    if (!splitter->ended()) return;
    if (splitter->leftover() > 0) {
      storage_log().warning("bucket stream for \"{}\" ended mid-bucket ({} leftover bytes)", id, splitter->leftover());
      return _end_stream(false);
    }
    if (splitter->error_seen()) {
      storage_log().info("bucket stream for \"{}\" was interrupted at seq={}", id, expected_seq);
      return _end_stream(false);
    }
    // The stream ended properly but short of the chain's end; the per-bucket protocol reads the
    // rest.
    if (expected_seq > chain_end) return _end_stream(false);
    splitter.reset();
    ++chain;
  }

  // Returns nothing when the head is damaged or is not the expected one, since the chain cannot be
  // followed from there. With a good head, a bad payload costs only this bucket: the result
  // carries an error record and its prev still leads on.
  std::optional<ReadBucketResult> _process_streamed_bucket(const Bytes& bucket, const std::string& sensor_id,
                                                           std::uint64_t expected, std::uint16_t idh) {
    RawBucketCheck check = check_raw_bucket(bucket);
    const BucketHead& h = check.head;
    // A prev not below seq would walk the chain in a circle.
    if (!check.head_ok || h.seq != expected || h.idh != idh || h.prev >= h.seq) return std::nullopt;
    ReadBucketResult result;
    result.info = Json{{"idh", h.idh}, {"seq", h.seq}, {"prev", h.prev}, {"type", h.type}, {"psz", h.psz},
                       {"valid", check.valid}};
    if (!check.valid) {
      storage_log().warning("SignalStorage: bucket seq={} ({}) not valid", h.seq, sensor_id);
      result.error = error_record("bucket-not-valid", fmt::format("Bucket with seq={} ({}) not valid", h.seq, sensor_id),
                                  h.seq, Json(sensor_id));
      ++skipped.not_valid;
    } else if (h.type != PAYLOAD_TYPE_TIMESERIES) {
      storage_log().warning("SignalStorage: bucket seq={} ({}) payload type unknown (0x{:04X})", h.seq, sensor_id, h.type);
      result.error = error_record(
          "bucket-type-unknown",
          fmt::format("Bucket with seq={} ({}) payload type unknown (0x{:04X})", h.seq, sensor_id, h.type), h.seq,
          Json(sensor_id));
      ++skipped.type_unknown;
    } else {
      try {
        auto table = TimeSeriesParser().parse(check.payload);
        // A parse that yields no table leaves both data and error empty, and the element is still
        // emitted.
        if (table) result.data = std::make_shared<const ColumnTable>(std::move(*table));
      } catch (const std::exception& error) {
        storage_log().warning("SignalStorage: could not parse bucket seq={} ({}, {})", h.seq, sensor_id, error.what());
        result.error = error_record(
            "bucket-parse-error", fmt::format("Bucket with seq={} ({}) payload parse error: {}", h.seq, sensor_id, error.what()),
            h.seq, std::nullopt);
        ++skipped.parse_error;
      }
    }
    return result;
  }

  // ---- per-bucket protocol --------------------------------------------------------------------

  void _start_per_bucket() {
    lookups.clear();
    for (std::size_t i = 0; i < state.size(); ++i) {
      const auto& e = state.entry(i);
      // The lookup is active only where current lies above end; a chain already read to its end
      // needs no request.
      lookups.push_back({e.current, e.end, e.current > e.end, Json()});
    }
  }

  void _cancel_lookups() {
    bool any = false;
    // The exchange stands before `||` so that it runs for every lookup; the other way round, the
    // first active one would short-circuit the rest and leave them active.
    for (auto& l : lookups) any = std::exchange(l.active, false) || any;
    if (any) storage_log().info("cancelled remaining bucket lookups");
  }

  // Fetches the next stretch of one chain and queues its buckets. The list answer gives storage
  // indexes, and each info record must then confirm the seq that its predecessor named as prev. A
  // missing or mismatching bucket breaks only this chain; an exception cancels the lookups of all
  // chains, while buckets already queued are still read.
  void _lookup_batch(std::size_t i) {
    Lookup& l = lookups[i];
    const std::string id = state.entry(i).sensor_id;
    storage_log().debug("looking up next {} buckets for sensor \"{}\" ... (queue backlog = {})",
                        SignalStorage::LOOKUP_LIMIT + 1, id, pending.size());
    auto request = storage.client().create(uri("/list"), Json{{"seq", l.seq}, {"limit", SignalStorage::LOOKUP_LIMIT}});
    request->wait(false);
    if (request->status_code() == STATUS_CODE_NOTFOUND) {
      storage_log().warning("bucket for sensor \"{}\" with seq = {} not found!", id, l.seq);
      l.error = error_record("bucket-lookup-not-found", fmt::format("Bucket with seq={} ({}) not found", l.seq, id),
                             l.seq, Json(id));
      l.active = false;
      storage_log().error("bucket lookup for sensor \"{}\" did not complete successfully: {}", id,
                          l.error["message"].get<std::string>());
      return;
    }
    std::vector<std::uint64_t> batch;
    std::vector<std::shared_ptr<Request>> infos;
    // Declared outside the try so that the handler can name the index that failed.
    std::size_t k = 0;
    try {
      const Json& answer = request->response();
      if (!answer.is_object() || !is_unsigned(answer, "idx") || !answer.contains("prev") || !answer["prev"].is_array()) {
        throw StorageError("chain lookup answer without \"idx\" and \"prev\": " + answer.dump());
      }
      batch.push_back(answer["idx"].get<std::uint64_t>());
      for (const auto& p : answer["prev"]) {
        if (!p.is_number_integer() || p.get<std::int64_t>() < 0) throw StorageError("chain lookup answer with a bad index");
        batch.push_back(p.get<std::uint64_t>());
      }
      // All info requests go out before the first answer is awaited, which saves a round trip per
      // bucket.
      for (auto index : batch) infos.push_back(storage.client().read(fmt::format("{}/r/{}/c", storage.base_uri(), index)));
      std::uint64_t expected = l.seq;
      std::optional<Json> last;
      bool reached_end = false;
      // Version "1.0" info records have no psz, so it cannot be demanded of them.
      bool need_psz = storage.version_minor() != "1.0";
      for (k = 0; k < batch.size(); ++k) {
        Json info = checked_info(infos[k]->response(), need_psz);
        std::uint64_t seq = info["seq"].get<std::uint64_t>();
        // If the list starts at 90 and that bucket has prev 70, the second record must say seq 70.
        // A prev that is not below seq would lead in a circle.
        if (seq != expected || info["prev"].get<std::uint64_t>() >= seq) {
          storage_log().warning(
              "bucket for sensor \"{}\" with seq = {} idx = {} seq mismatch in storage! (stored_seq={}, "
              "idx_in_list={}, list_start_seq={})",
              id, expected, batch[k], seq, k, l.seq);
          l.error = error_record("bucket-lookup-seq-mismatch",
                                 fmt::format("Bucket with seq={} ({}) seq mismatch (stored_seq={}, idx_in_list={}, "
                                             "list_start_seq={})",
                                             expected, id, seq, k, l.seq),
                                 expected, Json(id));
          l.active = false;
          storage_log().error("bucket lookup for sensor \"{}\" did not complete successfully: {}", id,
                              l.error["message"].get<std::string>());
          return;
        }
        expected = info["prev"].get<std::uint64_t>();
        // The batch may run past the wanted range; the first bucket at or below `end` is not
        // queued.
        if (seq <= l.end) {
          reached_end = true;
          break;
        }
        pending.push({seq, i, batch[k], info});
        last = info;
      }
      // The prev of the last queued bucket is where the following batch begins, unless it already
      // lies at or below `end`.
      std::uint64_t next = last ? (*last)["prev"].get<std::uint64_t>() : 0;
      if (reached_end || next <= l.end) {
        l.active = false;
        storage_log().debug("retrieved all buckets for \"{}\" (last = {}, prev = {}, end = {})!", id,
                            last ? (*last)["seq"].get<std::uint64_t>() : 0, next, l.end);
      } else {
        l.seq = next;
      }
    } catch (const std::exception& error) {
      if (k < batch.size()) {
        storage_log().warning("bucket for sensor \"{}\" at index {} lookup fail: {}", id, batch[k], error.what());
      }
      // A lookup that fails ends the readout early, keeping every entry where it is, so a later
      // readout from the last snapshot picks up there.
      storage_log().error("bucket lookup for sensor \"{}\" failed: {}", id, exception_to_oneliner(error));
      _cancel_lookups();
    }
  }

  // Depends on the offset because the URI is echoed in the answer: more digits in it leave less
  // room for data.
  std::size_t _slice_size(std::uint64_t index, std::size_t offset) const {
    std::size_t slice = SignalStorage::SLICE_SIZE;
    if (const TransmissionSettings* settings = storage.client().settings()) {
      // max() keeps a negative limit from turning into a huge size_t.
      slice = payload_slice_size(static_cast<std::size_t>(std::max(settings->max_payload, 0)), storage.base_uri(),
                                 index, offset, slice);
    }
    // Returning 0 would keep the slice loops from advancing, so they would never end.
    if (slice == 0) {
      throw StorageError(fmt::format(
          "payload slices of bucket idx={} cannot be read: the link's packets are too small for the slice overhead",
          index));
    }
    return slice;
  }

  std::shared_ptr<Request> _read_slice(std::uint64_t index, std::size_t offset, std::size_t length) {
    return storage.client().read(fmt::format("{}/r/{}/{}/{}", storage.base_uri(), index, offset, length));
  }

  Bytes _slice_bytes(Request& request, std::uint64_t index, std::size_t offset) {
    const Json& answer = request.response();
    if (!answer.is_object() || !answer.contains("d") || !answer["d"].is_string()) {
      throw StorageError(fmt::format("payload slice of bucket idx={} at offset {} without \"d\"", index, offset));
    }
    Bytes data = base64_decode(answer["d"].get<std::string>());
    // An empty slice would leave the offset where it is, and the loop in _complete would ask for
    // it again forever.
    if (data.empty()) {
      throw StorageError(fmt::format("payload slice of bucket idx={} at offset {} is empty", index, offset));
    }
    return data;
  }

  // Puts the bucket into the fifo and, where its size is known, requests its payload ahead.
  // Buckets that are not valid, have another type or come from version "1.0" enter without
  // requests, so they keep their place in the order and _complete deals with them.
  void _start_read(Pending item) {
    InFlight f{std::move(item), {}, {}};
    const Json& info = f.item.info;
    bool readable = info["valid"].get<bool>() && info["type"].get<std::uint64_t>() == PAYLOAD_TYPE_TIMESERIES;
    if (readable && storage.version_minor() != "1.0") {
      // Every slice of the bucket goes out at once; answers come back in any order.
      std::size_t psz = info["psz"].get<std::size_t>();
      for (std::size_t offset = 0; offset < psz;) {
        std::size_t length = std::min(psz - offset, _slice_size(f.item.storage_index, offset));
        f.slices.emplace_back(offset, length);
        f.requests.push_back(_read_slice(f.item.storage_index, offset, length));
        offset += length;
      }
    }
    fifo.push_back(std::move(f));
  }

  // Turns the oldest read into a result, waiting for its slices if needed. Link and slice errors
  // leave as exceptions and end the readout; a payload that cannot be parsed only gives an error
  // record.
  ReadBucketResult _complete(InFlight& f) {
    const Json& info = f.item.info;
    std::uint64_t index = f.item.storage_index;
    std::uint64_t seq = info["seq"].get<std::uint64_t>();
    auto found = storage.idh_to_id().find(static_cast<std::uint16_t>(info["idh"].get<std::uint64_t>()));
    Json sensor = found != storage.idh_to_id().end() ? Json(found->second) : Json();
    ReadBucketResult result;
    result.info = info;
    std::uint64_t type = info["type"].get<std::uint64_t>();
    if (!info["valid"].get<bool>()) {
      storage_log().warning("SignalStorage: bucket seq={} ({}) not valid", seq, name_of(sensor));
      result.error = error_record(
          "bucket-not-valid", fmt::format("Bucket with idx={}, seq={} ({}) not valid", index, seq, name_of(sensor)),
          seq, sensor);
      ++skipped.not_valid;
      return result;
    }
    if (type != PAYLOAD_TYPE_TIMESERIES) {
      storage_log().warning("SignalStorage: bucket seq={} ({}) payload type unknown (0x{:04X})", seq, name_of(sensor),
                            type);
      result.error = error_record("bucket-type-unknown",
                                  fmt::format("Bucket with idx={}, seq={} ({}) payload type unknown (0x{:04X})", index,
                                              seq, name_of(sensor), type),
                                  seq, sensor);
      ++skipped.type_unknown;
      return result;
    }
    if (storage.version_minor() == "1.0") return _complete_v100(index, seq, sensor, std::move(result));

    std::size_t psz = info["psz"].get<std::size_t>();
    Bytes payload;
    payload.reserve(psz);
    std::size_t offset = 0;
    for (std::size_t k = 0; k < f.requests.size(); ++k) {
      Bytes part = _slice_bytes(*f.requests[k], index, f.slices[k].first);
      payload.insert(payload.end(), part.begin(), part.end());
      offset += part.size();
      // A short slice shifts everything after it: read the rest one slice after another.
      if (part.size() != f.slices[k].second) break;
    }
    while (offset < psz) {
      std::size_t length = std::min(psz - offset, _slice_size(index, offset));
      auto request = _read_slice(index, offset, length);
      Bytes part = _slice_bytes(*request, index, offset);
      payload.insert(payload.end(), part.begin(), part.end());
      offset += part.size();
    }
    // A slice longer than requested can push the payload past psz; the surplus is cut off.
    payload.resize(psz);
    try {
      auto table = TimeSeriesParser().parse(payload);
      if (table) result.data = std::make_shared<const ColumnTable>(std::move(*table));
    } catch (const std::exception& error) {
      storage_log().warning("SignalStorage: could not parse bucket seq={} ({}, {})", seq, name_of(sensor), error.what());
      result.error = error_record(
          "bucket-parse-error",
          fmt::format("Bucket with idx={}, seq={} ({}) payload parse error: {}", index, seq, name_of(sensor), error.what()),
          seq, std::nullopt);
      ++skipped.parse_error;
    }
    return result;
  }

  // The oldest storage API has no payload size: the parser says which bytes it needs next.
  ReadBucketResult _complete_v100(std::uint64_t index, std::uint64_t seq, const Json& sensor, ReadBucketResult result) {
    TimeSeriesParser parser;
    parser.start_async();
    bool malformed = false;
    std::string why;
    for (;;) {
      auto piece = parser.next(std::min<std::size_t>(SignalStorage::SLICE_SIZE, _slice_size(index, 0)));
      if (piece.size == 0) break;
      auto request = _read_slice(index, piece.offset, piece.size);
      Bytes part = _slice_bytes(*request, index, piece.offset);
      try {
        if (!parser.feed(part)) break;
      } catch (const TimeSeriesError& error) {
        malformed = true;
        why = error.what();
        break;
      }
    }
    if (!malformed && parser.get()) {
      result.data = std::make_shared<const ColumnTable>(*parser.take());
      return result;
    }
    // A malformed payload is skipped like any other bad bucket; it never ends the readout.
    if (malformed) {
      storage_log().warning("SignalStorage: could not parse bucket seq={} ({}, {})", seq, name_of(sensor), why);
    } else {
      storage_log().warning("SignalStorage: could not parse bucket seq={} ({})", seq, name_of(sensor));
    }
    result.error = error_record(
        "bucket-parse-error", fmt::format("Bucket with idx={}, seq={} ({}) payload parse error.", index, seq, name_of(sensor)),
        seq, sensor);
    ++skipped.parse_error;
    return result;
  }

  // Tops up the backlog, fills the free read slots, then completes exactly one bucket. Going by
  // seq order keeps each chain newest first, which the state needs, as every emit moves its entry
  // down to a prev.
  void _per_bucket_step() {
    while (pending.size() <= SignalStorage::BACKLOG_THRESHOLD) {
      // The endpoint whose next lookup is newest, so reads stay roughly in storage order.
      std::optional<std::size_t> next;
      for (std::size_t i = 0; i < lookups.size(); ++i) {
        // The strict comparison lets the earlier endpoint win when two stand at the same seq.
        if (lookups[i].active && (!next || lookups[i].seq > lookups[*next].seq)) next = i;
      }
      if (!next) break;
      _lookup_batch(*next);
    }
    // At least 1: with 0 no read would start, and the empty fifo would look like the end of the
    // readout.
    auto parallel = static_cast<std::size_t>(std::max(storage.options().parallel_requests, 1));
    while (fifo.size() < parallel && !pending.empty()) {
      Pending item = pending.top();
      pending.pop();
      _start_read(std::move(item));
    }
    if (fifo.empty()) {
      if (std::any_of(lookups.begin(), lookups.end(), [](const Lookup& l) { return l.active; })) return;
      _finish_per_bucket();
      return;
    }
    InFlight f = std::move(fifo.front());
    fifo.pop_front();
    ReadBucketResult result = _complete(f);
    emit(f.item.state_index, f.item.seq, result);
  }

  // Runs once no read or lookup is left, so the reachable buckets of a broken chain go out before
  // its error record. Lookups cancelled by an exception have no record, and their entries stay as
  // they are.
  void _finish_per_bucket() {
    for (std::size_t i = 0; i < lookups.size(); ++i) {
      const Json& record = lookups[i].error;
      if (record.is_null()) continue;
      const ReadoutEntry e = state.entry(i);  // a copy: discarding swaps the list
      if (e.current != e.end) {
        storage_log().warning("discarding unreachable buckets (bucket list broken) for sensor \"{}\": {} -> {}",
                              e.sensor_id, e.current, e.end);
      }
      // Comes before the snapshot below, so a readout resumed from it does not run into the same
      // break again.
      state.discard_remaining(i);
      ++skipped.chain_broken;
      out.push_back({e.sensor_id, record["seq"].get<std::uint64_t>(), nullptr, record, state.progress(), state.to_json()});
    }
    phase = Phase::done;
  }
};

BucketReadout::BucketReadout(SignalStorage& storage, ReadoutState& state)
    : _impl(std::make_unique<Impl>(storage, state)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
// Destroying an unfinished readout also ends its stream.
BucketReadout::~BucketReadout() = default;
// Impl stays at its address, so a running stream carries on. The moved-from object has no Impl
// left and may only be destroyed or assigned to.
BucketReadout::BucketReadout(BucketReadout&&) noexcept = default;

// Returns the next element, or nothing at the end. After a failure the exception is thrown once,
// and further calls return nothing.
std::optional<BucketStreamElement> BucketReadout::next() {
  Impl& impl = *_impl;
  if (impl.out.empty() && !impl.failure) {
    try {
      while (impl.out.empty() && impl.phase != Impl::Phase::done) impl.step();
    } catch (...) {
      // Elements already produced are still delivered; the failure follows them, and the last
      // delivered snapshot is the resume point.
      if (impl.phase == Impl::Phase::stream) {
        try {
          impl._end_stream(false, true);
        } catch (...) {
        }
      }
      impl.phase = Impl::Phase::done;
      // The inner handler has finished by now, so current_exception() is again the error from
      // step(), not one from ending the stream.
      impl.failure = std::current_exception();
    }
  }
  if (!impl.out.empty()) {
    BucketStreamElement element = std::move(impl.out.front());
    impl.out.pop_front();
    return element;
  }
  impl.log_summary();
  if (impl.failure) std::rethrow_exception(std::exchange(impl.failure, nullptr));
  return std::nullopt;
}

const SkippedBuckets& BucketReadout::skipped() const { return _impl->skipped; }
// Also true when no chain had anything to read and streaming was available.
bool BucketReadout::streamed_completely() const { return _impl->streamed_all; }
// Either 0 or 1, since a readout never goes back to streaming after a fallback.
std::size_t BucketReadout::stream_fallbacks() const { return _impl->fallbacks; }

}  // namespace brivane_firmware_api
