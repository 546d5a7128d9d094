#pragma once
// Files that survive a crash or a power cut: written whole or not at all, flushed to the disk
// before anyone is told they exist. Every program of the tree writes its results through here.
//
//   write_file_durably("/data/out.csv", text);   // temporary file + fsync + rename
//   append_durably("/work/elements.jsonl", line); // one line, flushed before it returns
//
// Only a regular file (or a name not yet taken) is replaced through a temporary file. A symbolic
// link is followed and its target written, never replaced by a file. A device, a FIFO or a socket
// is written through in place (a FIFO without a reader is refused at once instead of blocking).
// A folder is an error. Failures raise FileWriteError with the errno that caused them, so callers
// can tell a full disk from a read-only folder.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brivane_firmware_api {

class FileWriteError : public std::runtime_error {
 public:
  // `error` is the errno value (0 when the failure has no system cause).
  FileWriteError(const std::filesystem::path& path, int error, const std::string& detail);
  const std::filesystem::path& path() const { return _path; }
  int error() const { return _error; }
  // The full disk, a folder that cannot be written, or a name that is not a folder where one is
  // needed: each has its own words for the user.
  bool disk_full() const;
  bool not_writable() const;
  bool not_a_folder() const;

 private:
  std::filesystem::path _path;
  int _error;
};

// Replaces `path` by `content` (see above). Parent folders must exist. A new file gets `mode`
// (the usual rights under the umask when absent); it is owner-only until then, so a secret is
// never readable by others on its way in.
void write_file_durably(const std::filesystem::path& path, std::string_view content,
                        std::optional<unsigned> mode = std::nullopt);

// Appends `content` to `path` (created when absent) and flushes it to the disk.
void append_durably(const std::filesystem::path& path, std::string_view content);

// Creates the folder and its parents; FileWriteError when it cannot (a file in the way, no right).
void create_folder(const std::filesystem::path& folder);

// The kind of what `path` names after following symbolic links; "absent" when nothing is there.
enum class PathKind { absent, regular, folder, special };
PathKind path_kind(const std::filesystem::path& path);

}  // namespace brivane_firmware_api
