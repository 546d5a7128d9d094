/*
 * Keeps a one-endpoint readout on disk as a file of element lines plus a bookmark file, and
 * rebuilds it from them. open() loads both, probes the sensor for the recorded top bucket, then
 * either adopts the saved elements or begins a fresh store. read() pulls elements from the stream
 * and passes each to the store before memory and the callback see it. add() writes the identity
 * that begin() or keep() left in the store, so one of those has to run first. The digest is
 * computed from the encoded element line, so a change to the encoding also changes what a saved
 * recording is compared with.
 */
#include "brivane_firmware_api/storage/resume.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "brivane_firmware_api/core/durable_file.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/storage/storage.hpp"

namespace brivane_firmware_api {

namespace fs = std::filesystem;

namespace {

Logger& storage_log() { return get_logger("brivane.device.storage"); }

// The store's own format; a store of another format is set aside, never guessed at.
constexpr int STORE_FORMAT = 2;

// A file that cannot be opened raises InvalidValue, the type open() catches, so it is handled like
// a damaged store and set aside.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InvalidValue(fmt::format("{} cannot be read: {}", path.string(), std::strerror(errno)));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The bookmark's "current": the next bucket to read.
std::optional<std::uint64_t> next_of(const Json& state_json) {
  // A snapshot without exactly one entry gives null rather than a guess, because a store covers a
  // single endpoint. A lone entry that lacks "current" still throws.
  if (!state_json.is_object() || !state_json.contains("states")) return std::nullopt;
  const Json& states = state_json["states"];
  if (!states.is_array() || states.size() != 1) return std::nullopt;
  return states[0].at("current").get<std::uint64_t>();
}

// Xor, then multiply, byte by byte; the unsigned product wraps modulo 2^64 by design. The results
// are stored in bookmarks, so changing either constant makes saved table digests stop matching.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// UTC with one-second resolution and no separators that a file name could not hold. Two calls
// within a second give the same text, which set_aside() handles with a counter.
std::string stamp_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

}  // namespace

// ---- identity -----------------------------------------------------------------------------------

Json RecordingIdentity::to_json() const {
  Json j{{"device", device}, {"endpoint", endpoint}, {"top", top}};
  // The two fields travel as a pair: from_json() insists on "top_digest" as soon as "below_top" is
  // there.
  if (below_top) {
    j["below_top"] = *below_top;
    j["top_digest"] = top_digest;
  }
  return j;
}

RecordingIdentity RecordingIdentity::from_json(const Json& j) {
  try {
    RecordingIdentity r;
    r.device = j.at("device").get<std::string>();
    r.endpoint = j.at("endpoint").get<std::string>();
    r.top = j.at("top").get<std::uint64_t>();
    // Absence is legal: it means the run ended before its newest bucket was delivered, and open()
    // decides what that is worth.
    if (j.contains("below_top")) {
      r.below_top = j.at("below_top").get<std::uint64_t>();
      r.top_digest = j.at("top_digest").get<std::string>();
    }
    return r;
  } catch (const Json::exception& e) {
    throw InvalidValue(fmt::format("the recording's identity is damaged: {}", e.what()));
  }
}

// Three forms: "error:" plus the code, "empty", or 16 hex digits for a table. Without a table the
// error's message is left out, so rewording a message does not alter the digest.
std::string element_digest(const BucketStreamElement& element) {
  if (!element.data) {
    if (element.error.is_object() && element.error.contains("code")) return "error:" + element.error["code"].get<std::string>();
    return "empty";
  }
  Json line = Json::parse(encode_element(element));
  // Position is not content: the caller compares the sequence number itself and uses the bucket
  // below as the probe's range end.
  line.erase("seq");
  line.erase("next");
  return fmt::format("{:016x}", fnv1a(line.dump()));
}

// ---- element lines ------------------------------------------------------------------------------

std::string encode_element(const BucketStreamElement& element) {
  Json line{{"seq", element.seq}};
  // Left out when the snapshot names no single next bucket; load() then reads it as 0.
  if (auto next = next_of(element.state_json)) line["next"] = *next;
  if (!element.error.is_null()) line["error"] = element.error;
  if (element.data) {
    const ColumnTable& t = *element.data;
    Json values = Json::array();
    // Row by row: a table of 2 rows and 3 columns gives (0,0), (0,1), (0,2), (1,0) and so on.
    // decode_element() fills its flat span in this same order, so the two must change together.
    for (std::size_t r = 0; r < t.rows(); ++r) {
      for (std::size_t c = 0; c < t.columns(); ++c) values.push_back(t.value(r, c));
    }
    Json index = Json::array();
    // Without an index the array stays empty but is still written, because decode_element()
    // requires the key.
    if (t.index_dtype() != DType::none) {
      for (auto v : t.index()) index.push_back(v);
    }
    // The enumerators' numbers go to disk, so renumbering DType would make existing files decode
    // as another type.
    line["dtype"] = static_cast<int>(t.dtype());
    line["rows"] = t.rows();
    line["columns"] = t.columns();
    line["index_dtype"] = static_cast<int>(t.index_dtype());
    line["index"] = std::move(index);
    line["values"] = std::move(values);
  }
  // dump() without an indent escapes line breaks inside strings, so one element is exactly one
  // line, as load() needs when it splits the file.
  return line.dump();
}

// Restores the sequence number, error and table only. The sensor id and progress keep their
// defaults, and load() supplies state_json.
BucketStreamElement decode_element(std::string_view text) {
  try {
    Json j = Json::parse(text);
    BucketStreamElement e;
    e.seq = j.at("seq").get<std::uint64_t>();
    if (j.contains("error")) e.error = j["error"];
    // No "dtype" means the bucket was delivered without a table, which is a valid line and not
    // damage.
    if (!j.contains("dtype")) return e;
    auto dtype = static_cast<DType>(j.at("dtype").get<int>());
    auto index_dtype = static_cast<DType>(j.at("index_dtype").get<int>());
    auto rows = j.at("rows").get<std::size_t>();
    auto columns = j.at("columns").get<std::size_t>();
    const Json& values = j.at("values");
    // Has to come before the fill, which indexes the values by the table's size: 3 rows of 2
    // columns need 6 values.
    if (values.size() != rows * columns) throw InvalidValue("value count does not match the shape");
    // The numbers come from a file and the cast accepts whatever it finds, so the types are
    // checked before a table is built. The switch below relies on this too.
    if (dtype != DType::ts && dtype != DType::s16 && dtype != DType::s32) throw InvalidValue("unknown element type");
    if (index_dtype != DType::none && index_dtype != DType::ts && index_dtype != DType::s16 && index_dtype != DType::s32) {
      throw InvalidValue("unknown index type");
    }
    auto table = std::make_shared<ColumnTable>(dtype, rows, columns);
    table->set_index(index_dtype, j.at("index").get<std::vector<std::int64_t>>());
    auto fill = [&](auto span) {
      using T = typename decltype(span)::element_type;
      for (std::size_t i = 0; i < span.size(); ++i) span[i] = static_cast<T>(values[i].get<std::int64_t>());
    };
    switch (dtype) {
      case DType::s16:
        fill(table->mutable_values<std::int16_t>());
        break;
      case DType::s32:
        fill(table->mutable_values<std::int32_t>());
        break;
      // Only DType::ts gets here, since the check above turned away the rest; its values are 64
      // bits wide.
      default:
        fill(table->mutable_values<std::int64_t>());
        break;
    }
    e.data = std::move(table);
    return e;
  } catch (const InvalidValue& e) {
    throw InvalidValue(fmt::format("damaged bucket line: {}", e.what()));
  } catch (const std::exception& e) {
    // JSON errors and failed allocations become InvalidValue as well, so a bad line leads open()
    // to set the store aside instead of ending the download.
    throw InvalidValue(fmt::format("damaged bucket line: {}", e.what()));
  }
}

// ---- the store ----------------------------------------------------------------------------------

ResumeStore::ResumeStore(Paths paths) : _paths(std::move(paths)) {}

// Remembering the folder is what lets remove() delete it later. A store built from plain paths
// leaves its directories alone.
ResumeStore ResumeStore::in_folder(const fs::path& folder) {
  ResumeStore store(Paths{folder / "bookmark.json", folder / "elements.jsonl", folder / ".lock"});
  store._folder = folder;
  return store;
}

ResumeStore::~ResumeStore() = default;

ResumeStore::ResumeStore(ResumeStore&& other) noexcept = default;

// Repeated calls are harmless: a lock already held is kept, and a failed attempt leaves none, so a
// later call tries again.
bool ResumeStore::try_lock() {
  if (!_lock) _lock = FileLock::try_take(_paths.lock);
  return _lock.has_value();
}

std::optional<ResumeStore::Saved> ResumeStore::load() const {
  std::error_code ec;
  // The bookmark alone decides whether there is anything to resume; element lines without one
  // count as nothing saved.
  if (!fs::exists(_paths.bookmark, ec)) return std::nullopt;
  Json file;
  try {
    file = Json::parse(read_text(_paths.bookmark));
  } catch (const Json::exception& e) {
    throw InvalidValue(fmt::format("the bookmark is not readable JSON ({})", e.what()));
  }
  if (!file.is_object() || !file.contains("format")) throw InvalidValue("the bookmark was written by an older program version");
  if (file["format"] != STORE_FORMAT) {
    throw InvalidValue(fmt::format("the bookmark was written by another program version (format {})", file["format"].dump()));
  }
  Saved saved{RecordingIdentity::from_json(file.at("identity")), ReadoutState::from_json(file.at("bookmark")), {}};
  if (saved.state.size() != 1 || saved.state.entry(0).sensor_id != saved.identity.endpoint) {
    throw InvalidValue("the bookmark is not a readout of the store's endpoint");
  }
  const ReadoutEntry& entry = saved.state.entry(0);
  // begin() takes both values from one state and reading on moves only "current", so a difference
  // means the two parts do not belong together.
  if (entry.top != saved.identity.top) throw InvalidValue("the bookmark does not belong to the recorded readout");

  struct Line {
    BucketStreamElement element;
    std::uint64_t next;
  };
  // The descending order lets the check below walk from the top down. If a sequence number occurs
  // twice, the later line replaces the earlier one.
  std::map<std::uint64_t, Line, std::greater<>> lines;  // newest first, each bucket once
  if (fs::exists(_paths.elements, ec)) {
    std::istringstream in(read_text(_paths.elements));
    std::string text;
    while (std::getline(in, text)) {
      // getline() reports the end of the input here only if it ran out before finding a line
      // break, so a complete last line passes this test.
      if (in.eof()) break;  // no line end: cut off while it was written, so not covered yet
      BucketStreamElement e = decode_element(text);
      std::uint64_t next = Json::parse(text).value("next", std::uint64_t{0});
      // Kept after the bookmark was last written: read again.
      if (e.seq <= entry.current) continue;
      lines[e.seq] = Line{std::move(e), next};
    }
  }
  // The kept buckets must run unbroken from the newest down to the bookmark: a hole would be a
  // silent gap in the file.
  std::uint64_t expected = entry.top;
  for (auto& [seq, line] : lines) {
    if (seq != expected) {
      throw InvalidValue(fmt::format("bucket {} is missing from the kept buckets (found {} next)", expected, seq));
    }
    expected = line.next;
    // The readout's state right after this bucket: the bookmark's, at the bucket below it. A
    // resume that keeps the element writes its line from it again, "next" and all, so the store
    // still adds up when that run is interrupted too.
    Json state = file.at("bookmark");
    state["states"][0]["current"] = line.next;
    line.element.state_json = std::move(state);
    saved.elements.push_back(std::move(line.element));
  }
  // The loop cannot notice that the oldest line is missing. If 37 were lost in that example, the
  // walk would stop at 37 while the bookmark says 35.
  if (expected != entry.current && !(lines.empty() && entry.current == entry.top)) {
    throw InvalidValue(fmt::format("the kept buckets end at {}, the bookmark at {}", expected, entry.current));
  }
  return saved;
}

// Identity and bookmark share one file and are replaced in one write, so they cannot drift apart.
// The identity comes from the member, which has to be up to date before the call.
void ResumeStore::_write_bookmark(const Json& state_json) {
  Json file{{"format", STORE_FORMAT}, {"identity", _identity.to_json()}, {"bookmark", state_json}};
  write_file_durably(_paths.bookmark, file.dump() + "\n");
}

void ResumeStore::begin(const RecordingIdentity& identity, const ReadoutState& state) {
  // A bare file name has an empty parent path, and then there is no folder to create.
  if (!_paths.bookmark.parent_path().empty()) create_folder(_paths.bookmark.parent_path());
  _identity = identity;
  // Emptied before the bookmark is replaced: after a stop in between, an older bookmark that had
  // moved below its top no longer adds up and load() rejects it.
  write_file_durably(_paths.elements, "");
  _write_bookmark(state.to_json());
}

void ResumeStore::add(const BucketStreamElement& element) {
  // The line goes first. A stop before the bookmark write leaves a surplus line that load() skips;
  // the other order could leave a bookmark covering a bucket that was never kept, which load()
  // rejects.
  append_durably(_paths.elements, encode_element(element) + "\n");
  // Happens once per recording, when the newest bucket arrives, and before the bookmark write so
  // that the same write stores it. After a resume the fields are already filled and stay as they
  // are.
  if (!_identity.below_top && element.seq == _identity.top) {
    _identity.below_top = next_of(element.state_json).value_or(0);
    _identity.top_digest = element_digest(element);
  }
  _write_bookmark(element.state_json);
}

fs::path ResumeStore::set_aside() {
  // Taken once so that both files carry the same stamp.
  std::string suffix = ".set-aside-" + stamp_now();
  fs::path moved;
  std::error_code ec;
  // The bookmark moves first. If moving the elements then fails, what remains has no bookmark and
  // load() reports nothing to resume.
  for (const fs::path& p : {_paths.bookmark, _paths.elements}) {
    if (!fs::exists(p, ec)) continue;
    fs::path target = p;
    target += suffix;
    // Never renames onto an existing file: a taken name gets "-2", then "-3", counted separately
    // for each of the two files.
    for (int n = 2; fs::exists(target, ec); ++n) {
      target = p;
      target += fmt::format("{}-{}", suffix, n);
    }
    fs::rename(p, target, ec);
    if (ec) throw FileWriteError(p, ec.value(), ec.message());
    if (p == _paths.bookmark) moved = target;
  }
  return moved;
}

void ResumeStore::remove() {
  std::error_code ec;
  fs::remove(_paths.elements, ec);
  fs::remove(_paths.bookmark, ec);
  // Released before the folder is removed, because the lock file of an in_folder() store lies
  // inside it. Failures of these removals are ignored, so leftovers do not spoil a finished
  // readout.
  _lock.reset();
  if (_folder) {
    // Only when empty: files set aside stay for the user, and other sensors' folders are left.
    fs::remove(*_folder, ec);
    fs::remove(_folder->parent_path(), ec);
  }
}

void ResumeStore::keep(const Saved& saved) {
  _identity = saved.identity;
  std::string lines;
  for (const auto& e : saved.elements) lines += encode_element(e) + "\n";
  // These lines run down to the bookmark that is already on disk, so a stop before the next write
  // still leaves a store that loads.
  write_file_durably(_paths.elements, lines);
  _write_bookmark(saved.state.to_json());
}

// ---- unread buckets -----------------------------------------------------------------------------

void UnreadBuckets::add(const BucketStreamElement& element) {
  // An element without an error record is not counted, even if it has no table.
  if (!element.error.is_object()) return;
  std::string code = element.error.value("code", std::string());
  std::string why;
  std::string detail;
  if (code == "bucket-not-valid") {
    why = "failed their checks";
  } else if (code == "bucket-type-unknown") {
    why = "hold a payload of unknown type";
  } else if (code == "bucket-parse-error") {
    why = "could not be decoded";
  } else if (code.rfind("bucket-lookup-", 0) == 0) {
    // A marker rather than wording: summary() tests for it and prints its own sentence.
    why = "chain";
    detail = element.error.value("message", std::string());
  } else {
    why = code.empty() ? "could not be read" : code;
  }
  ++count;
  // Broken chains are never merged, since each has its own position and message; other reasons
  // share one group.
  auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.why == why && why != "chain"; });
  if (it == groups.end()) {
    groups.push_back(Group{why, {}, 0, detail});
    it = std::prev(groups.end());
  }
  ++it->count;
  // Only the list is capped, the count goes on: seven failed buckets show five numbers followed by
  // "...".
  if (it->seqs.size() < 5) it->seqs.push_back(element.seq);
}

std::string UnreadBuckets::summary() const {
  if (count == 0) return {};
  std::vector<std::string> parts;
  for (const auto& g : groups) {
    if (g.why == "chain") {
      parts.push_back(fmt::format("the chain broke at seq {} ({}), older buckets were not read", g.seqs.front(), g.detail));
      continue;
    }
    std::vector<std::string> seqs;
    for (auto s : g.seqs) seqs.push_back(std::to_string(s));
    std::string list = fmt::format("{}", fmt::join(seqs, ", "));
    if (g.count > g.seqs.size()) list += ", ...";
    parts.push_back(fmt::format("{} {} (seq {})", g.count, g.why, list));
  }
  return fmt::format("{} bucket{} could not be read: {}", count, count == 1 ? "" : "s", fmt::join(parts, "; "));
}

// ---- the readout --------------------------------------------------------------------------------

ResumableReadout::ResumableReadout(std::string device, std::string endpoint, ResumeStore* store)
    : _device(std::move(device)), _endpoint(std::move(endpoint)), _store(store) {}

// Needs below_top to be set, which open() checks first. On false, `why` holds the reason; failures
// of the sensor calls pass through as exceptions and say nothing about the recording.
bool ResumableReadout::_same_recording(SignalStorage& storage, const RecordingIdentity& identity, std::string& why) {
  auto markers = storage.get_current_position_markers(std::vector<std::string>{_endpoint});
  std::uint64_t last = markers[_endpoint];
  if (last < identity.top) {
    why = fmt::format("the sensor's newest bucket ({}) is older than the bookmarked one ({})", last, identity.top);
    return false;
  }
  // Read the bookmarked newest bucket again: only the same recording still holds it, below the
  // same bucket, with the same content.
  std::map<std::string, std::uint64_t> start{{_endpoint, identity.top}};
  // The end is exclusive, so top 40 with 39 below it asks for bucket 40 alone.
  std::map<std::string, std::uint64_t> end{{_endpoint, *identity.below_top}};
  ReadoutState probe = storage.readout_initialize({_endpoint}, start, end);
  std::optional<BucketStreamElement> first;
  {
    auto readout = storage.readout_stream_buckets(probe);
    // Read to the end although only the first element counts, because dropping a readout early
    // stops a running stream on the sensor. The block destroys it before the next readout starts.
    while (auto e = readout.next()) {
      if (!first) first = std::move(e);
    }
  }
  if (!first || first->seq != identity.top) {
    why = fmt::format("bucket {} is not on the sensor any more", identity.top);
    return false;
  }
  // Checked before the digest: if the saved digest were itself a lookup error, the same error now
  // would compare equal and pass for the same recording.
  if (first->error.is_object() && first->error.value("code", std::string()).rfind("bucket-lookup-", 0) == 0) {
    why = fmt::format("bucket {} is not on the sensor any more ({})", identity.top, first->error.value("message", std::string()));
    return false;
  }
  if (element_digest(*first) != identity.top_digest) {
    why = fmt::format("bucket {} holds other data now", identity.top);
    return false;
  }
  return true;
}

std::optional<std::string> ResumableReadout::open(SignalStorage& storage) {
  // Later calls do nothing, so the position reached in this object is never replaced by the stored
  // one.
  if (_state) return std::nullopt;
  std::optional<std::string> note;
  if (_store) {
    std::optional<ResumeStore::Saved> saved;
    std::string why;
    // Only loading is guarded. If the sensor fails during the probe below, the exception leaves
    // open() with the files in place and no state set, so it can be called again on a new link.
    try {
      saved = _store->load();
    } catch (const InvalidValue& e) {
      why = fmt::format("they are damaged: {}", e.what());
    }
    if (saved) {
      if (saved->identity.device != _device || saved->identity.endpoint != _endpoint) {
        why = fmt::format("they belong to {} \"{}\"", saved->identity.device, saved->identity.endpoint);
      } else if (saved->elements.empty()) {
        saved.reset();  // nothing was read: nothing to keep or to set aside
      } else if (!saved->identity.below_top) {
        why = "they do not say which recording they belong to";
      } else if (!_same_recording(storage, saved->identity, why)) {
        why = fmt::format("they belong to another recording: {}", why);
      } else {
        // Written before the members change: if this throws, the object still counts as unopened.
        _store->keep(*saved);
        _state = saved->state;
        _elements = std::move(saved->elements);
        // Errors from earlier runs are counted again, so the summary covers the whole download and
        // not just this run.
        for (const auto& e : _elements) _unread.add(e);
        _resumed = _elements.size();
        return fmt::format("Resuming an earlier download: {} buckets were read before", _resumed);
      }
    }
    if (!why.empty()) {
      // A failed move throws here, before begin() could empty the files.
      fs::path moved = _store->set_aside();
      note = fmt::format("The working files of an earlier download were set aside as {} ({}); starting from the beginning",
                         moved.string(), why);
      storage_log().warning("{}", *note);
    }
  }
  ReadoutState state = storage.readout_initialize({_endpoint});
  // The bucket below the top and the digest stay open until add() receives the newest bucket.
  if (_store) _store->begin(RecordingIdentity{_device, _endpoint, state.entry(0).top, std::nullopt, {}}, state);
  _state = std::move(state);
  return note;
}

bool ResumableReadout::read(SignalStorage& storage, const std::function<void(const BucketStreamElement&)>& on_element,
                            std::stop_token stop) {
  if (!_state) open(storage);
  if (_state->done()) return false;
  // The readout works on a copy; the member follows only what was delivered and kept, through
  // `last`.
  ReadoutState state = *_state;
  Json last = state.to_json();
  bool progress = false;
  // Runs on every way out, including cancellation and write failures, so the next read() goes on
  // after the last kept bucket. With nothing delivered, `last` still holds the starting state.
  struct Commit {
    ResumableReadout& r;
    Json& last;
    ~Commit() {
      try {
        r._state = ReadoutState::from_json(last);
      } catch (...) {
        // A snapshot of the readout's own making always validates; keep the older state if not.
      }
    }
  } commit{*this, last};
  // The two rethrowing handlers must stay ahead of the general one, which would otherwise log a
  // full disk or a cancellation as a broken link and return normally.
  try {
    auto readout = storage.readout_stream_buckets(state);
    // Declared after the readout and so destroyed before it, while its counter can still be read;
    // this also holds when next() throws.
    struct CountFallbacks {
      ResumableReadout& r;
      BucketReadout& readout;
      ~CountFallbacks() { r._stream_fallbacks += readout.stream_fallbacks(); }
    } count{*this, readout};
    while (auto element = readout.next()) {
      // If this write fails, `last` has not moved and the element is not in memory, so the bucket
      // is read again.
      if (_store) _store->add(*element);
      last = element->state_json;
      progress = true;
      _unread.add(*element);
      _elements.push_back(std::move(*element));
      // The element is fully recorded by now, so an exception from the callback ends this read
      // without losing the bucket. The reference may dangle once the list grows, so the callback
      // must copy what it wants to keep.
      if (on_element) on_element(_elements.back());
      if (stop.stop_requested()) throw OperationCancelled();
    }
  } catch (const FileWriteError&) {
    throw;
  } catch (const OperationCancelled&) {
    throw;
  } catch (const std::exception& e) {
    storage_log().warning("'{}' during BLE download: {}", type_name(typeid(e)), e.what());
  }
  // False also covers a failure before the first bucket, and true does not mean finished; done()
  // tells that.
  return progress;
}

}  // namespace brivane_firmware_api
