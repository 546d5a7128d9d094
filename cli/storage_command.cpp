/*
 * Runs one storage action against a sensor and turns any standard exception into a message and
 * exit code 1. A read collects buckets newest first as CSV chunks and reverses them at the end to
 * write the file in time order. With a bookmark file, each bucket is also appended to a spool
 * beside the output before the bookmark moves on. A later run loads both, drops the chunks the
 * bookmark does not cover and continues from there. Spool and bookmark are removed only after the
 * finished file is in place.
 */
#include "cli/storage_command.hpp"
#include "cli/commands.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/rest/channels.hpp"
#include "brivane_firmware_api/storage/storage.hpp"

namespace tavo_cli {

using namespace brivane_firmware_api;
namespace fs = std::filesystem;

namespace {

Logger& cli_log() { return get_logger("tavo_cli"); }

class CommandFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::shared_ptr<RestClient> open_client(const StorageCommand& command) {
  RestClientOptions options;
  options.request_timeout = command.timeout;
  return open_sensor_client(command.road, command.road.address(), options);
}

// Written next to the target and renamed over it, so a reader never sees half a file.
void write_atomically(const fs::path& path, const std::string& content) {
  // The suffix is appended to the full name, so data.csv goes through data.csv.tmp in the same
  // directory, and the rename stays within one file system.
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << content;
    // Flushed before the test so that a failed write of buffered data shows up here, before the
    // target is replaced. The inner scope closes the file ahead of the rename.
    f.flush();
    if (!f) throw CommandFailed(fmt::format("cannot write {}", tmp.string()));
  }
  fs::rename(tmp, path);
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw CommandFailed(fmt::format("cannot read {}", path.string()));
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One decoded bucket as CSV rows, in its own (ascending) time order. The first line of a chunk
// is "#seq N" so a spool can be cut back to what a bookmark covers.
std::string csv_rows(const ColumnTable& table) {
  std::string out;
  for (std::size_t r = 0; r < table.rows(); ++r) {
    std::int64_t t = table.index()[r];
    // A missing time becomes an empty field. The dtype is tested as well, because in a column of
    // plain numbers the same integer is an ordinary value.
    if (!(table.index_dtype() == DType::ts && t == NOT_A_TIME)) out += std::to_string(t);
    for (std::size_t c = 0; c < table.columns(); ++c) {
      out += ',';
      std::int64_t v = table.value(r, c);
      if (!(table.dtype() == DType::ts && v == NOT_A_TIME)) out += std::to_string(v);
    }
    out += '\n';
  }
  return out;
}

// A bucket without data still makes a chunk, with 0 columns and no rows, so its sequence number
// stays in the spool.
struct Chunk {
  std::uint64_t seq;
  std::size_t columns;
  std::string rows;
};

// The spool holds the buckets delivered so far, newest first: "#seq S COLUMNS" then its rows.
std::vector<Chunk> parse_spool(const std::string& text) {
  std::vector<Chunk> chunks;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Rows from csv_rows start with a digit, a minus sign or a comma, so they cannot be mistaken
    // for a header.
    if (line.rfind("#seq ", 0) == 0) {
      std::istringstream head(line.substr(5));
      Chunk c{0, 0, {}};
      if (!(head >> c.seq >> c.columns)) throw CommandFailed("the spool of a resumed read is damaged");
      chunks.push_back(std::move(c));
    } else if (!chunks.empty()) {
      chunks.back().rows += line + "\n";
    } else {
      throw CommandFailed("the spool of a resumed read is damaged");
    }
  }
  return chunks;
}

class ProgressBar {
 public:
  // Drawn only when standard error is a terminal, so redirected output stays free of carriage
  // returns.
  explicit ProgressBar(std::ostream& err) : _err(err), _shown(::isatty(STDERR_FILENO) == 1) {}
  void show(double progress) {
    if (!_shown) return;
    // Progress is a fraction from 0 to 1: 0.5 draws 20 filled and 20 open cells and prints 50%.
    int filled = static_cast<int>(progress * 40);
    _err << "\r[" << std::string(static_cast<std::size_t>(filled), '#') << std::string(static_cast<std::size_t>(40 - filled), '.')
         << "] " << static_cast<int>(progress * 100) << "%" << std::flush;
  }
  void done() {
    if (_shown) _err << "\n" << std::flush;
  }

 private:
  std::ostream& _err;
  bool _shown;
};

// Whether the bookmark file exists decides between going on and starting afresh. Without --resume
// nothing is spooled, and the chunks live in memory only.
int read_endpoint(SignalStorage& storage, const StorageCommand& command, std::ostream& err) {
  fs::path out_path(command.out);
  fs::path spool_path = out_path;
  spool_path += ".part";
  std::optional<Json> bookmark;
  std::vector<Chunk> chunks;
  if (command.resume && fs::exists(*command.resume)) {
    std::string text = read_file(*command.resume);
    Json parsed;
    try {
      parsed = Json::parse(text);
    } catch (const std::exception& e) {
      throw CommandFailed(fmt::format("bookmark file {} is not JSON: {}", *command.resume, e.what()));
    }
    try {
      ReadoutState check = ReadoutState::from_json(parsed);
      // The bookmark must cover exactly this endpoint, or buckets of another one would be mixed
      // into the output. The CommandFailed thrown here is not an InvalidValue, so it passes the
      // handler below unchanged.
      if (check.size() != 1 || check.entry(0).sensor_id != command.endpoint) {
        throw CommandFailed(fmt::format("bookmark file {} is not a readout of \"{}\"", *command.resume, command.endpoint));
      }
    } catch (const InvalidValue& e) {
      throw CommandFailed(fmt::format("bookmark file {} is not a readout bookmark: {}", *command.resume, e.what()));
    }
    bookmark = parsed;
    if (fs::exists(spool_path)) chunks = parse_spool(read_file(spool_path));
    // Buckets spooled after the bookmark was last written are read again.
    std::uint64_t current = ReadoutState::from_json(parsed).entry(0).current;
    while (!chunks.empty() && chunks.back().seq <= current) chunks.pop_back();
    std::string kept;
    for (const auto& c : chunks) kept += fmt::format("#seq {} {}\n", c.seq, c.columns) + c.rows;
    write_atomically(spool_path, kept);
  } else if (command.resume) {
    // Empties a spool left by an earlier read, so its chunks cannot mix with this one.
    write_atomically(spool_path, "");
  }

  ReadoutState state = bookmark ? ReadoutState::from_json(*bookmark) : storage.readout_initialize({command.endpoint});
  // Saved before the first bucket, so a link that breaks at once can still be resumed.
  if (command.resume && !bookmark) write_atomically(*command.resume, state.to_json().dump() + "\n");
  std::ofstream spool;
  if (command.resume) {
    spool.open(spool_path, std::ios::binary | std::ios::app);
    if (!spool) throw CommandFailed(fmt::format("cannot write {}", spool_path.string()));
  }

  ProgressBar bar(err);
  bar.show(state.progress());
  auto readout = storage.readout_stream_buckets(state);
  // Starts from the initial state, so a stream that delivers nothing is still judged by the
  // completeness check below.
  Json last = state.to_json();
  try {
    while (auto element = readout.next()) {
      Chunk chunk{element->seq, element->data ? element->data->columns() : 0,
                  element->data ? csv_rows(*element->data) : std::string()};
      if (spool.is_open()) {
        // The rows first, then the bookmark that covers them.
        spool << fmt::format("#seq {} {}\n", chunk.seq, chunk.columns) << chunk.rows << std::flush;
        if (!spool) throw CommandFailed(fmt::format("cannot write {}", spool_path.string()));
        write_atomically(*command.resume, element->state_json.dump() + "\n");
      }
      if (!element->error.is_null()) {
        cli_log().warning("skipped bucket: {}", element->error["message"].get<std::string>());
      }
      chunks.push_back(std::move(chunk));
      last = element->state_json;
      bar.show(element->progress);
    }
  } catch (...) {
    bar.done();
    throw;
  }
  bar.done();
  // The stream can end without an exception before the chain is complete, so the last state
  // decides, and no output file is written for a partial read.
  if (!ReadoutState::from_json(last).done()) {
    throw CommandFailed(command.resume ? fmt::format("the readout stopped early; run again to resume from {}", *command.resume)
                                       : std::string("the readout stopped early"));
  }
  std::size_t columns = 0;
  // Chunks may differ in width, empty ones having 0 columns, so the widest sets the header: 2
  // columns give "time_us,0,1".
  for (const auto& c : chunks) columns = std::max(columns, c.columns);
  std::string csv = "time_us";
  for (std::size_t c = 0; c < columns; ++c) csv += "," + std::to_string(c);
  csv += "\n";
  // Chunks are newest first but ascending inside, so walking them backwards gives time order: 9,
  // 8, 7 is written as 7, 8, 9.
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) csv += it->rows;
  write_atomically(out_path, csv);
  if (spool.is_open()) spool.close();
  // The finished file is the record now; a later read starts afresh.
  std::error_code ignored;
  fs::remove(spool_path, ignored);
  if (command.resume) fs::remove(*command.resume, ignored);
  const SkippedBuckets& skipped = readout.skipped();
  if (skipped.total() > 0) err << fmt::format("{} buckets skipped (see the log)", skipped.total()) << std::endl;
  return 0;
}

}  // namespace

int run_storage(const StorageCommand& command, std::ostream& out, std::ostream& err) {
  try {
    auto client = open_client(command);
    // Without a router the storage never asks for a stream.
    if (command.per_bucket) client->bucket_stream_router = nullptr;
    // Declared after client and before storage, so on leaving, the storage goes first, then the
    // scope, then this reference to the client.
    RestClient::Scope scope(*client);
    SignalStorage storage(client);
    if (command.action == "info") {
      // Stays null in the output when the storage reports no usage.
      Json usage = nullptr;
      if (storage.have_storage_usage()) {
        usage = Json{{"percent", storage.storage_usage_percent()}, {"bytes", storage.storage_usage_bytes()}};
      }
      Json info{{"version", storage.version()},
                {"endpoints", storage.sensor_list()},
                {"state", storage.get_state()},
                {"usage", usage}};
      out << dump_wire_json(info) << std::endl;
      return 0;
    }
    if (command.action == "start") {
      storage.record();
    } else if (command.action == "stop") {
      storage.record(true);
    } else if (command.action == "erase") {
      storage.erase();
    } else {
      // Any action not matched above is treated as a read.
      return read_endpoint(storage, command, err);
    }
    return 0;
  } catch (const std::exception& e) {
    log_exception(cli_log(), LogLevel::error, "storage command failed");
    err << e.what() << std::endl;
    return 1;
  }
}

}  // namespace tavo_cli
