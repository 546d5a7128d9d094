/*
 * Turns a device's REST answers into typed storage state, and keeps the per-sensor positions from
 * which a readout starts, resumes and ends. Constructing SignalStorage reads the root resource,
 * derives the feature flags from its version and caches the endpoint table; later calls consult
 * those flags to choose between command resources and plain state updates. readout_initialize
 * combines the endpoint table, fresh sequence numbers and optional markers into a ReadoutState,
 * which BucketReadout then works through. Both ReadoutState constructors pass one schema check, so
 * saved bookmarks and freshly built states obey the same rules. Status is not cached: each check
 * of the device state reads the root again.
 */
#include "brivane_firmware_api/storage/storage.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "brivane_firmware_api/core/log.hpp"

namespace brivane_firmware_api {

namespace {

Logger& storage_log() { return get_logger("brivane.device.storage"); }

constexpr const char* INDEX_ENDPOINT = "__index_";

// Reads a required non-negative integer or throws with the whole answer in the text. The sign test
// goes through int64, so the accepted range is 0 to 2^63 - 1; a larger unsigned number turns
// negative there and is refused too.
std::uint64_t unsigned_field(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_number_integer() || object[key].get<std::int64_t>() < 0) {
    throw StorageError(fmt::format("storage answer without a valid \"{}\": {}", key, object.dump()));
  }
  return object[key].get<std::uint64_t>();
}

std::string text_field(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) {
    throw StorageError(fmt::format("storage answer without a valid \"{}\": {}", key, object.dump()));
  }
  return object[key].get<std::string>();
}

// The schema checks what the bookmark file brings from outside; built once.
struct CompiledSchema {
  valijson::Schema schema;
  CompiledSchema() {
    // The dump and parse convert the schema into a plain nlohmann::json, the type the valijson
    // adapter works on.
    nlohmann::json document = nlohmann::json::parse(ReadoutState::states_schema().dump());
    valijson::SchemaParser parser;
    valijson::adapters::NlohmannJsonAdapter adapter(document);
    parser.populateSchema(adapter, schema);
  }
};

// Throws InvalidValue unless the list fits the schema. The compiled schema is a function-local
// static: it is built on the first call, with thread-safe initialisation, and reused afterwards.
void validate_entries(const Json& entries) {
  static const CompiledSchema compiled;
  nlohmann::json document = nlohmann::json::parse(entries.dump());
  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter target(document);
  if (validator.validate(compiled.schema, target, &results)) return;
  // The deepest error names the offending key; report it with its path.
  std::string message = "readout state does not match its schema";
  valijson::ValidationResults::Error error;
  std::vector<std::string> lines;
  while (results.popError(error)) {
    std::string path;
    for (const auto& part : error.context) path += part;
    lines.push_back(path + ": " + error.description);
  }
  if (!lines.empty()) message += ": " + lines.back();
  throw InvalidValue(message);
}

// Validation has to come first. The loop indexes a const object by key without looking whether the
// key exists, and only the schema's "required" list and types make that legal.
ReadoutState::Entries entries_from_json(const Json& entries) {
  validate_entries(entries);
  ReadoutState::Entries out;
  for (const auto& e : entries) {
    out.push_back({e["sensor_id"].get<std::string>(), e["columns"], e["top"].get<std::uint64_t>(),
                   e["current"].get<std::uint64_t>(), e["end"].get<std::uint64_t>()});
  }
  return out;
}

// Must write exactly the keys the schema lists: it requires all five and forbids additional ones,
// so a new field in ReadoutEntry needs a change here, in the schema and in entries_from_json
// together.
Json entry_to_json(const ReadoutEntry& e) {
  return Json{{"sensor_id", e.sensor_id}, {"columns", e.columns}, {"top", e.top}, {"current", e.current}, {"end", e.end}};
}

}  // namespace

// ---- ReadoutState ------------------------------------------------------------------------------

const Json& ReadoutState::states_schema() {
  // Sequence numbers are whole numbers: a fraction would make "current" point between buckets.
  static const Json schema = Json::parse(R"({
    "type": "array",
    "items": {
      "type": "object",
      "properties": {
        "sensor_id": {"type": "string"},
        "columns": {
          "oneOf": [
            {"type": "null"},
            {"type": "array",
             "items": [
               {"type": "array", "items": {"type": "string"}},
               {"type": "array", "items": {"type": "number", "minimum": 0}}
             ],
             "minItems": 2,
             "additionalItems": false}
          ]
        },
        "top": {"type": "integer", "minimum": 0},
        "current": {"type": "integer", "minimum": 0},
        "end": {"type": "integer", "minimum": 0}
      },
      "required": ["sensor_id", "columns", "top", "current", "end"],
      "additionalProperties": false
    }
  })");
  return schema;
}

ReadoutState::ReadoutState(const Json& entries)
    : _entries(std::make_shared<const Entries>(entries_from_json(entries))) {}

// The schema works on JSON only, so the entries are converted for the check and the originals are
// moved in afterwards. If the check throws, no object comes into being.
ReadoutState::ReadoutState(Entries entries) {
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(entry_to_json(e));
  validate_entries(list);
  _entries = std::make_shared<const Entries>(std::move(entries));
}

// Wraps the entries in the versioned envelope that from_json expects; a change of layout has to
// change the number in both places.
Json ReadoutState::to_json() const {
  Json list = Json::array();
  for (const auto& e : *_entries) list.push_back(entry_to_json(e));
  return Json{{"version", 1}, {"states", std::move(list)}};
}

// The version is tested before the entries are looked at, so a bookmark of another layout is
// reported as unsupported and not as a schema mismatch. The constructor then validates "states".
ReadoutState ReadoutState::from_json(const Json& object) {
  if (!object.is_object() || !object.contains("version") || object["version"] != 1) {
    throw InvalidValue("version not supported");
  }
  if (!object.contains("states")) throw InvalidValue("readout state does not match its schema: no \"states\"");
  return ReadoutState(object["states"]);
}

// Copy on write: the shared entries are const, so the change is made on a copy that then replaces
// the pointer. Whoever still holds the old list keeps an unchanged snapshot. A bad index makes
// at() throw before the swap, leaving this state as it was. Without a new sequence number the
// positions stay the same.
ReadoutState& ReadoutState::update_state(std::size_t sensor_index, std::optional<std::uint64_t> new_current_seq) {
  auto entries = std::make_shared<Entries>(*_entries);
  if (new_current_seq) entries->at(sensor_index).current = *new_current_seq;
  _entries = std::move(entries);
  return *this;
}

ReadoutState& ReadoutState::discard_remaining(std::size_t sensor_index) {
  auto entries = std::make_shared<Entries>(*_entries);
  auto& e = entries->at(sensor_index);
  // Positions run downwards from "top" to "end", so setting "current" to "end" is what marks the
  // sensor as finished for done() and progress().
  e.current = e.end;
  _entries = std::move(entries);
  return *this;
}

// True once every sensor has come down to its end position. A state without entries counts as
// done.
bool ReadoutState::done() const {
  return std::all_of(_entries->begin(), _entries->end(), [](const ReadoutEntry& e) { return e.current <= e.end; });
}

// Reports the fraction read by the sensor that is furthest behind, not an average. With top 100,
// end 20 and current 60, a sensor has read 40 of 80, which is 0.5; a second sensor at 0.9 leaves
// the overall result at 0.5. No entries gives 1.
double ReadoutState::progress() const {
  double overall = 1;
  for (const auto& e : *_entries) {
    double p = 1;
    // An empty range keeps p at 1, and the test also keeps the divisor below from being zero or
    // wrapping around.
    if (e.top > e.end) {
      // "current" above "top" would be a negative progress; sequence numbers are unsigned here.
      double read = e.top >= e.current ? static_cast<double>(e.top - e.current) : 0.0;
      // The clamp covers a "current" below "end", which would otherwise give more than 1.
      p = std::clamp(read / static_cast<double>(e.top - e.end), 0.0, 1.0);
    }
    overall = std::min(overall, p);
  }
  return overall;
}

// ---- SignalStorage -----------------------------------------------------------------------------

SignalStorage::SignalStorage(std::shared_ptr<RestClient> client) : SignalStorage(std::move(client), Options{}) {}

SignalStorage::SignalStorage(std::shared_ptr<RestClient> client, Options options)
    : _client(std::move(client)), _options(std::move(options)) {
  Json root = _root();
  _root_answer = root;
  _version = text_field(root, "version");
  // Splits at the last dot: "1.1.2" gives minor "1.1" and patch "2". A text without a dot, or a
  // two-part "1.0" whose minor becomes "1", fails the comparison below, so from there on the dot
  // is known to exist.
  auto dot = _version.rfind('.');
  _version_minor = dot == std::string::npos ? _version : _version.substr(0, dot);
  if (_version_minor != "1.0" && _version_minor != "1.1") {
    throw StorageError(
        "SignalStorage REST API version is not compatible with this library. Please update both the device "
        "firmware and the library to the latest version.");
  }
  try {
    std::size_t used = 0;
    _version_patch = std::stoi(_version.substr(dot + 1), &used);
    // stoi stops at the first character that is not a digit, so "2b" would pass as 2; comparing
    // the consumed length with the rest of the text refuses it. A negative number is refused as
    // well, and the catch turns both, like stoi's own exceptions, into one StorageError.
    if (used != _version.size() - dot - 1 || _version_patch < 0) throw std::invalid_argument("patch");
  } catch (const std::exception&) {
    throw StorageError(fmt::format("storage version \"{}\" has no numeric patch level", _version));
  }
  // Features depend on the patch level: 1.1.0 has none of them, 1.1.1 has watermark, usage and
  // control commands, and 1.1.2 adds the bucket stream. For 1.0.x all flags stay false, whatever
  // the patch.
  if (_version_minor == "1.1") {
    _have_watermark = _have_storage_usage = _have_control_cmd = _version_patch >= 1;
    _version_has_stream = _version_patch >= 2;
  }
  std::uint64_t count = unsigned_field(root, "endpoint_count");
  for (std::uint64_t i = 0; i < count; ++i) {
    Json e = _read(fmt::format("{}/endpoint/{}", _options.base_uri, i));
    Endpoint endpoint{static_cast<int>(i), text_field(e, "id"), 0};
    std::uint64_t idh = unsigned_field(e, "idh");
    // Checked before the cast, which would silently cut 65536 down to 0 and file the endpoint
    // under a wrong key.
    if (idh > 0xFFFF) throw StorageError(fmt::format("endpoint \"{}\" has an idh beyond 16 bits", endpoint.id));
    endpoint.idh = static_cast<std::uint16_t>(idh);
    _idh_to_id[endpoint.idh] = endpoint.id;
    _endpoints[endpoint.id] = endpoint;
  }
  // Builds one column table per pool id, as a list of names and a parallel list of indices.
  // Several definitions may share a pool; where their ranges overlap, the later one wins.
  for (const auto& pool : _options.pool_definitions) {
    if (pool.ofs < 0 || pool.n_values < 0) throw InvalidValue("pool definition with a negative offset or count");
    Json& table = _pool_multi_columns[pool.pool_id];
    if (table.is_null()) table = Json::array({Json::array(), Json::array()});
    std::size_t width = static_cast<std::size_t>(pool.ofs + pool.n_values);
    // Pads the table up to the end of this definition, so that columns no sensor claims still have
    // a label. For a new pool with ofs 2 and n_values 3 the names end up as two "<undef>" followed
    // by the sensor id three times, and the indices as 0, 1, 0, 1, 2.
    for (std::size_t c = table[0].size(); c < width; ++c) {
      table[0].push_back("<undef>");
      table[1].push_back(c);
    }
    for (int k = 0; k < pool.n_values; ++k) {
      table[0][static_cast<std::size_t>(pool.ofs + k)] = pool.sensor_id;
      table[1][static_cast<std::size_t>(pool.ofs + k)] = k;
    }
  }
}

Json SignalStorage::_read(const std::string& uri) { return _client->read(uri)->response(); }

bool SignalStorage::have_bucket_stream() const {
  return _version_has_stream && _client->bucket_stream_router != nullptr && !_stream_disabled;
}

int SignalStorage::stream_busy_attempts() const { return _client->one_packet_per_frame ? 1 : STREAM_BUSY_RETRIES; }

std::vector<std::string> SignalStorage::sensor_list() const {
  std::vector<const Endpoint*> ordered;
  for (const auto& [id, e] : _endpoints) {
    if (id != INDEX_ENDPOINT) ordered.push_back(&e);
  }
  // The map is ordered by id text, so device order has to be restored from the endpoint index.
  std::sort(ordered.begin(), ordered.end(), [](const Endpoint* a, const Endpoint* b) { return a->idx < b->idx; });
  std::vector<std::string> out;
  for (const auto* e : ordered) out.push_back(e->id);
  return out;
}

std::string SignalStorage::get_state() { return text_field(_root(), "state"); }

// The result is a ratio, not scaled to 100: 25 buckets used of 100 gives 0.25. Both numbers come
// from one root answer and so belong together.
double SignalStorage::storage_usage_percent() {
  if (!_have_storage_usage) throw StorageError("Storage usage not supported");
  Json root = _root();
  auto usage = static_cast<double>(unsigned_field(root, "bucket_usage"));
  auto count = static_cast<double>(unsigned_field(root, "bucket_count"));
  return usage / std::max(count, 1.0);
}

std::uint64_t SignalStorage::storage_usage_bytes() {
  if (!_have_storage_usage) throw StorageError("Storage usage not supported");
  Json root = _root();
  return unsigned_field(root, "bucket_usage") * unsigned_field(root, "bucket_size");
}

void SignalStorage::set_watermark(std::uint64_t seq) {
  if (!_have_watermark) throw StorageError("Watermark not supported by SignalStorage version");
  _client->update(_options.base_uri + "/watermark", Json{{"seq", seq}})->wait();
}

// Only requests the erase; erase() does the polling. Devices without control commands take the
// request as a write of the root's "state".
void SignalStorage::erase_start() {
  if (_have_control_cmd) {
    _client->create(_options.base_uri + "/erase", Json::object())->wait();
  } else {
    _client->update(_options.base_uri, Json{{"state", "erasing"}})->wait();
  }
}

void SignalStorage::_sleep(double seconds) const {
  auto d = std::chrono::duration<double>(seconds);
  if (_options.sleep) {
    _options.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

void SignalStorage::erase() {
  while (get_state() == "initializing") _sleep(1);
  erase_start();
  while (erase_check()) _sleep(1);
}

void SignalStorage::record(bool stop) {
  if (!stop) {
    std::shared_ptr<Request> request = _have_control_cmd
                                           ? _client->create(_options.base_uri + "/start", Json::object())
                                           : _client->update(_options.base_uri, Json{{"state", "recording"}});
    // Waits without raising, so that a 400 can be given its own message first; raise_request_error
    // then deals with the other failures.
    request->wait(false);
    if (request->status_code() == STATUS_CODE_BADREQ) {
      throw StorageError("Not ready for recording. You might have to erase the storage first.");
    }
    request->raise_request_error();
    return;
  }
  // Stopping reads the state first and sends nothing when there is nothing to stop, so a repeated
  // stop does no harm. With control commands a paused recording is stopped too; without them only
  // "recording" is acted on.
  std::string state = get_state();
  if (_have_control_cmd) {
    if (state == "recording" || state == "paused") _client->create(_options.base_uri + "/stop", Json::object())->wait();
  } else if (state == "recording") {
    _client->update(_options.base_uri, Json{{"state", "ready"}})->wait();
  }
}

// Costs one read of the root resource and reflects the state at that moment only.
void SignalStorage::check_readable() {
  std::string state = get_state();
  if (state == "initializing") throw StorageError(STORAGE_INITIALIZING_MESSAGE);
  // An unrecoverable storage holds no valid data; reading it would only produce errors.
  if (state == "error") throw StorageError("Storage reports an error on the device; only erasing it clears the error.");
}

// The reference points into the endpoint map, which is filled in the constructor and not changed
// by the other methods here, so it stays good as long as this object does.
const SignalStorage::Endpoint& SignalStorage::endpoint(const std::string& sensor_id) const {
  auto it = _endpoints.find(sensor_id);
  if (it == _endpoints.end()) throw LookupError(fmt::format("no storage endpoint \"{}\"", sensor_id));
  return it->second;
}

ReadoutState SignalStorage::readout_initialize(
    const std::vector<std::string>& sensor_ids,
    const std::optional<std::map<std::string, std::uint64_t>>& start_position_markers,
    const std::optional<std::map<std::string, std::uint64_t>>& end_position_markers) {
  check_readable();
  ReadoutState::Entries entries;
  for (const auto& id : sensor_ids) {
    const Endpoint& e = endpoint(id);
    Json answer = _read(fmt::format("{}/endpoint/{}", _options.base_uri, e.idx));
    std::uint64_t top = unsigned_field(answer, "last_seq");
    std::uint64_t end = 0;
    // A start marker replaces the device's newest sequence number, while a sensor without one
    // starts at "last_seq". Likewise, a sensor without an end marker reads down to 0.
    if (start_position_markers && !start_position_markers->empty() && start_position_markers->contains(id)) {
      top = start_position_markers->at(id);
    }
    if (end_position_markers && !end_position_markers->empty() && end_position_markers->contains(id)) {
      end = end_position_markers->at(id);
    }
    // A reversed range is logged and made empty. Start 40 with end 60 becomes top, current and end
    // 60, which done() and progress() treat as finished; left alone, the state would hold a top
    // below its end.
    if (top < end) {
      storage_log().warning("Storage \"{}\" start position marker ({}) is below end position marker ({}).", id, top,
                            end);
      top = end;
    }
    auto pool = _pool_multi_columns.find(id);
    // The column table is attached when the endpoint id is also a pool id; otherwise "columns" is
    // null, the schema's other permitted form.
    entries.push_back({id, pool != _pool_multi_columns.end() ? pool->second : Json(), top, top, end});
  }
  return ReadoutState(std::move(entries));
}

BucketReadout SignalStorage::readout_stream_buckets(ReadoutState& state) { return BucketReadout(*this, state); }

std::optional<ColumnTable> SignalStorage::tail(const std::string& sensor_id, std::optional<std::size_t> length,
                                               bool exact) {
  storage_log().warning("SignalStorage.tail is superseded since 0.3.6: Use readout_initialize instead");
  ReadoutState state = readout_initialize({sensor_id});
  std::vector<ColumnTable> newest_first;
  std::size_t rows = 0;
  {
    // Leaving the loop early ends the readout with the sequence.
    BucketReadout readout = readout_stream_buckets(state);
    while (auto element = readout.next()) {
      // Elements without data add no rows, so they neither count towards the length nor end the
      // loop.
      if (!element->data) continue;
      rows += element->data->rows();
      newest_first.push_back(*element->data);
      // Whole buckets are taken, so the result can exceed the length: with 256 wanted and 100 rows
      // per bucket, the loop stops after three buckets with 300 rows, and only "exact" trims them
      // to the last 256.
      if (length && rows >= *length) break;
    }
  }
  if (newest_first.empty()) return std::nullopt;
  // Buckets arrive newest first, and concat keeps the order it is given, so the list is turned
  // round to put the oldest rows on top.
  std::reverse(newest_first.begin(), newest_first.end());
  ColumnTable all = ColumnTable::concat(newest_first);
  if (all.rows() == 0) return std::nullopt;
  if (exact && length) return all.last_rows(*length);
  return all;
}

std::map<std::string, std::uint64_t> SignalStorage::get_current_position_markers(
    const std::optional<std::vector<std::string>>& sensor_ids) {
  std::vector<std::pair<std::string, std::shared_ptr<Request>>> requests;
  std::vector<const Endpoint*> chosen;
  // Walks the known endpoints and not the requested ids, so an unknown id is left out of the
  // result without an error, and a duplicate counts once. Without a filter "__index_" is included,
  // unlike in sensor_list(); an empty list gives an empty map.
  for (const auto& [id, e] : _endpoints) {
    if (!sensor_ids || std::find(sensor_ids->begin(), sensor_ids->end(), id) != sensor_ids->end()) chosen.push_back(&e);
  }
  std::sort(chosen.begin(), chosen.end(), [](const Endpoint* a, const Endpoint* b) { return a->idx < b->idx; });
  for (const auto* e : chosen) {
    requests.emplace_back(e->id, _client->read(fmt::format("{}/endpoint/{}", _options.base_uri, e->idx)));
  }
  std::map<std::string, std::uint64_t> out;
  // Answers are collected only after all reads have been issued, so no read is held back by the
  // wait for an earlier answer here. A failed or malformed answer throws, and no partial map is
  // returned.
  for (auto& [id, request] : requests) out[id] = unsigned_field(request->response(), "last_seq");
  return out;
}

}  // namespace brivane_firmware_api
