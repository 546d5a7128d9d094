#pragma once
// A readout of one endpoint that survives a broken link, a killed program or a power cut, and
// never resumes into the wrong recording.
//
//   ResumeStore store = ResumeStore::in_folder(save_folder / ".tavo-download" / "C0FFEE012345_cbta_d");
//   if (!store.try_lock()) ...                      // another program reads this sensor into it
//   ResumableReadout readout(device_id, "cbta:d", &store);
//   note(readout.open(storage));                    // resumed, set aside, or fresh
//   readout.read(storage, on_element, stop);        // again after a failure, on a new link
//   if (readout.state().done() && readout.unread().count == 0) ... complete
//
// The store keeps every delivered bucket (its table, or its error) and, after it, the bookmark
// that covers it: the bookmark is the commit point, buckets kept after it are read again.
// Sequence numbers keep counting across an erase, so a bookmark alone cannot tell one recording
// from the next: the store also records the readout's newest bucket, the bucket below it and a
// digest of what it held, and a resume first reads that bucket again and compares.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "brivane_firmware_api/core/file_lock.hpp"
#include "brivane_firmware_api/storage/readout.hpp"

namespace brivane_firmware_api {

class SignalStorage;

// The recording a bookmark belongs to.
struct RecordingIdentity {
  std::string device;    // the sensor's own id (device id, else its address)
  std::string endpoint;  // "cbta:d"
  std::uint64_t top = 0;
  // Known once the newest bucket was delivered: the bucket below it, and a digest of its table
  // (or of its error).
  std::optional<std::uint64_t> below_top;
  std::string top_digest;

  Json to_json() const;
  static RecordingIdentity from_json(const Json& j);  // InvalidValue
};

// A digest of what an element delivered: its table's shape and values, or its error code. Stable
// across program versions (it is stored).
std::string element_digest(const BucketStreamElement& element);

// The element file's line for a bucket, and back (InvalidValue on a damaged line).
std::string encode_element(const BucketStreamElement& element);
BucketStreamElement decode_element(std::string_view line);

class ResumeStore {
 public:
  struct Paths {
    std::filesystem::path bookmark;  // identity and bookmark, JSON
    std::filesystem::path elements;  // one line per delivered bucket
    std::filesystem::path lock;      // held while a program reads into the store
  };
  explicit ResumeStore(Paths paths);
  // "bookmark.json", "elements.jsonl" and ".lock" in `folder` (created on begin).
  static ResumeStore in_folder(const std::filesystem::path& folder);
  ~ResumeStore();
  ResumeStore(ResumeStore&& other) noexcept;
  ResumeStore& operator=(ResumeStore&&) = delete;
  ResumeStore(const ResumeStore&) = delete;

  const Paths& paths() const { return _paths; }
  // An advisory lock (FileLock) held by this process until the store goes or is removed; false
  // when another process holds it. FileWriteError when the lock file cannot be made.
  bool try_lock();

  struct Saved {
    RecordingIdentity identity;
    ReadoutState state;
    std::vector<BucketStreamElement> elements;  // newest first, each once
  };
  // What an earlier run left: null when nothing is there. InvalidValue with the reason when the
  // files are damaged, of another format, or do not add up to an unbroken run of buckets from
  // the newest down to the bookmark.
  std::optional<Saved> load() const;
  // Starts afresh. FileWriteError.
  void begin(const RecordingIdentity& identity, const ReadoutState& state);
  // Keeps a delivered element, then the bookmark after it (and the identity, once the newest
  // bucket is in). FileWriteError.
  void add(const BucketStreamElement& element);
  // Keeps what a resume takes over of `saved` (the lines past its bookmark dropped).
  void keep(const Saved& saved);
  // Moves the files aside under a name that says when (never deletes them); the new name of the
  // bookmark file. Nothing (an empty path) when there was nothing to move.
  std::filesystem::path set_aside();
  // Removes the files and the lock (a finished readout); the store's folder too when it is empty.
  void remove();

 private:
  void _write_bookmark(const Json& state_json);

  Paths _paths;
  std::optional<std::filesystem::path> _folder;  // in_folder's folder
  RecordingIdentity _identity;
  std::optional<FileLock> _lock;
};

// Buckets a readout could not read: failed checks, unknown payloads, broken chains.
struct UnreadBuckets {
  std::size_t count = 0;
  struct Group {
    std::string why;                  // "failed their checks", "chain broken", ...
    std::vector<std::uint64_t> seqs;  // the first few sequence numbers
    std::size_t count = 0;
    std::string detail;               // a broken chain's message
  };
  std::vector<Group> groups;

  void add(const BucketStreamElement& element);  // counts an element with an error
  // "3 buckets could not be read: 2 failed their checks (seq 17, 21); the chain broke at seq 12
  // (Bucket with seq=12 (cbta:d) not found), older buckets were not read". Empty when none.
  std::string summary() const;
};

// The readout of one endpoint with its store (optional: without one it only resumes within this
// object's life). One object lives for the whole download of the endpoint, across links.
class ResumableReadout {
 public:
  ResumableReadout(std::string device, std::string endpoint, ResumeStore* store);

  // Before the first read: resumes what the store holds when the sensor still holds that
  // recording, otherwise sets the store aside and starts afresh. Returns a note for the user
  // when there was something in the store. REST failures raise.
  std::optional<std::string> open(SignalStorage& storage);

  // Reads on from the state. Each delivered element is kept (the store first), then handed to
  // `on_element`; a failure of the readout itself ends the read quietly (logged) with the state
  // not done; FileWriteError passes on. `stop` ends it after the current bucket
  // (OperationCancelled). Returns whether a bucket was delivered.
  bool read(SignalStorage& storage, const std::function<void(const BucketStreamElement&)>& on_element,
            std::stop_token stop = {});

  bool opened() const { return _state.has_value(); }
  const ReadoutState& state() const { return *_state; }
  bool done() const { return _state && _state->done(); }
  // Every delivered element, newest first.
  const std::vector<BucketStreamElement>& elements() const { return _elements; }
  const UnreadBuckets& unread() const { return _unread; }
  // Buckets taken over from the store by open().
  std::size_t resumed_buckets() const { return _resumed; }
  // Times a streamed read gave up for bucket-by-bucket reads, over every read of this object.
  std::size_t stream_fallbacks() const { return _stream_fallbacks; }

 private:
  bool _same_recording(SignalStorage& storage, const RecordingIdentity& identity, std::string& why);

  std::string _device;
  std::string _endpoint;
  ResumeStore* _store;
  std::optional<ReadoutState> _state;
  std::vector<BucketStreamElement> _elements;
  UnreadBuckets _unread;
  std::size_t _resumed = 0;
  std::size_t _stream_fallbacks = 0;
};

// A read ended on request.
class OperationCancelled : public InvalidValue {
 public:
  OperationCancelled() : InvalidValue("Cancelled") {}
};

}  // namespace brivane_firmware_api
