#include "cli/storage_command.hpp"
#include "cli/commands.hpp"
#include "cli/interrupt.hpp"
#include "cli/progress_bar.hpp"

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/rest/channels.hpp"
#include "brivane_firmware_api/core/durable_file.hpp"
#include "brivane_firmware_api/rest/rest.hpp"
#include "brivane_firmware_api/storage/resume.hpp"
#include "brivane_firmware_api/storage/storage.hpp"

namespace tavo_cli {

using namespace brivane_firmware_api;
namespace fs = std::filesystem;

namespace {

// A row of a series without a time axis (indexed by row number): its time cell stays empty.
constexpr std::int64_t MISSING_ROW_TIME = std::numeric_limits<std::int64_t>::min();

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

// One decoded bucket as CSV rows, in its own (ascending) time order.
std::string csv_rows(const ColumnTable& table) {
  std::string out;
  for (std::size_t r = 0; r < table.rows(); ++r) {
    std::int64_t t = table.index_dtype() == DType::none ? MISSING_ROW_TIME : table.index()[r];
    if (!(table.index_dtype() == DType::ts && t == NOT_A_TIME) && t != MISSING_ROW_TIME) out += std::to_string(t);
    for (std::size_t c = 0; c < table.columns(); ++c) {
      out += ',';
      std::int64_t v = table.value(r, c);
      if (!(table.dtype() == DType::ts && v == NOT_A_TIME)) out += std::to_string(v);
    }
    out += '\n';
  }
  return out;
}

// The sensor's own id for the resume store: its device id, else the road's address or port.
std::string device_key(RestClient& client, const StorageCommand& command) {
  try {
    Json version = client.read("/version")->response();
    if (version.is_object() && version.contains("device_id") && version["device_id"].is_string()) {
      return version["device_id"].get<std::string>();
    }
  } catch (const NotFoundError&) {
  }
  if (auto address = command.road.address()) return *address;
  return command.road.port;
}

int read_endpoint(SignalStorage& storage, const StorageCommand& command, std::ostream& err, std::stop_token stop) {
  fs::path out_path(command.out);
  if (path_kind(out_path) == PathKind::folder) throw CommandFailed(fmt::format("{} is a folder; --out names a file", command.out));
  std::optional<ResumeStore> store;
  if (command.resume) {
    // The buckets read so far go beside the file they become, unless that is no plain file (a
    // device, a FIFO, a link to one): nothing may be made in /dev, so they go beside the bookmark.
    PathKind out_kind = path_kind(out_path);
    fs::path part = out_kind == PathKind::regular || out_kind == PathKind::absent ? out_path : fs::path(*command.resume);
    part += ".part";
    fs::path lock = fs::path(*command.resume);
    lock += ".lock";
    store.emplace(ResumeStore::Paths{*command.resume, part, lock});
    if (!store->try_lock()) throw CommandFailed(fmt::format("another read is using {}", *command.resume));
  }
  ResumableReadout readout(device_key(storage.client(), command), command.endpoint, store ? &*store : nullptr);
  if (auto note = readout.open(storage)) err << *note << std::endl;

  ProgressBar bar(err);
  bar.show(readout.state().progress());
  try {
    readout.read(
        storage,
        [&](const BucketStreamElement& element) {
          if (!element.error.is_null()) cli_log().warning("skipped bucket: {}", element.error.value("message", std::string()));
          bar.show(element.progress);
        },
        stop);
  } catch (const OperationCancelled&) {
    bar.done();
    throw;
  } catch (...) {
    bar.done();
    throw;
  }
  bar.done();
  if (!readout.done()) {
    throw CommandFailed(command.resume ? fmt::format("the readout stopped early; run again to resume from {}", *command.resume)
                                       : std::string("the readout stopped early"));
  }
  std::size_t columns = 0;
  for (const auto& e : readout.elements()) {
    if (e.data) columns = std::max(columns, e.data->columns());
  }
  std::string csv = "time_us";
  for (std::size_t c = 0; c < columns; ++c) csv += "," + std::to_string(c);
  csv += "\n";
  // Delivered newest first; the file runs in time order.
  for (auto it = readout.elements().rbegin(); it != readout.elements().rend(); ++it) {
    if (it->data) csv += csv_rows(*it->data);
  }
  write_file_durably(out_path, csv);
  // The finished file is the record now; a later read starts afresh.
  if (store) store->remove();
  if (readout.unread().count > 0) {
    err << readout.unread().summary() << std::endl;
    return 1;
  }
  return 0;
}

// One line on what an interrupted read keeps, and the signal's exit status.
int interrupted(const Interrupt& interrupt, const StorageCommand& command, std::ostream& out, std::ostream& err) {
  out.flush();
  err << fmt::format("read interrupted by {}: {}", interrupt.signal_name(),
                     command.resume ? fmt::format("what was read is kept with {}; the same command resumes it", *command.resume)
                                    : std::string("nothing was saved (--resume BOOKMARK_FILE keeps a read across interrupts)"))
      << std::endl;
  return interrupt.exit_code();
}

}  // namespace

int run_storage(const StorageCommand& command, std::ostream& out, std::ostream& err) {
  // Only a read keeps something worth ending in order; the other actions end on a signal at once.
  std::optional<Interrupt> interrupt;
  if (command.action == "read") interrupt.emplace();
  try {
    auto client = open_client(command);
    // Without a router the storage never asks for a stream.
    if (command.per_bucket) client->bucket_stream_router = nullptr;
    RestClient::Scope scope(*client);
    SignalStorage storage(client);
    if (command.action == "info") {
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
      return read_endpoint(storage, command, err, interrupt->token());
    }
    return 0;
  } catch (const OperationCancelled&) {
    if (interrupt && interrupt->signal() != 0) return interrupted(*interrupt, command, out, err);
    err << "read cancelled" << std::endl;
    return 1;
  } catch (const std::exception& e) {
    // A request cut short by the signal ends the read with its own error: still the signal's end.
    if (interrupt && interrupt->signal() != 0) return interrupted(*interrupt, command, out, err);
    log_exception(cli_log(), LogLevel::error, "storage command failed");
    err << e.what() << std::endl;
    return 1;
  }
}

}  // namespace tavo_cli
