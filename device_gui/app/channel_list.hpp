#pragma once
// The firmware channels of the device management server (channel id -> name), asked once at
// start-up on a thread of its own and shared by every screen that names channels: a server that
// is slow or does not answer never keeps the window from opening, and it is asked once, not once
// per screen.
//
//   auto channels = ChannelList::fetch([&] { return dms.channel_list(); });
//   channels->when_done([](const auto& map, const std::string& problem) { ... });  // a screen
//   auto map = channels->wait(stop);  // a job that needs the names: waits for the answer
//
// Threads: every member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "brivane_firmware_api/cloud/dms.hpp"
#include "brivane_firmware_api/cloud/settings.hpp"
#include "brivane_firmware_api/core/worker_thread.hpp"

namespace device_gui {

// Why there are no channel names when the installation names no server.
inline constexpr const char* NO_SERVER_SET = "No device management server is set (dms_url)";

class ChannelList {
 public:
  using Map = std::map<std::string, std::string>;
  // The map, or nothing and why not.
  using Done = std::function<void(const std::optional<Map>& channels, const std::string& problem)>;

  // Runs `ask` on a thread of its own; what it throws is the problem. At exit an answer still
  // awaited is left to come on its own after `exit_wait`.
  static std::shared_ptr<ChannelList> fetch(std::function<Map()> ask,
                                            std::chrono::milliseconds exit_wait = std::chrono::milliseconds(500));
  // A list known already (a test, a demonstration).
  static std::shared_ptr<ChannelList> known(Map channels);
  // Nothing to ask: the problem says why.
  static std::shared_ptr<ChannelList> unavailable(std::string problem);
  ~ChannelList();

  // Blocks until the answer is in (or `stop` fires): the map; nothing after a failure or a stop.
  std::optional<Map> wait(std::stop_token stop = {}) const;
  // Calls `done` once the answer is in: at once on this thread when it is, else on the fetch's
  // thread (so `done` hands the result on to where it is needed, such as the GUI thread).
  void when_done(Done done);
  bool is_done() const;

  ChannelList(const ChannelList&) = delete;
  ChannelList& operator=(const ChannelList&) = delete;

 private:
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable_any changed;
    bool done = false;
    std::optional<Map> channels;
    std::string problem;
    std::vector<Done> waiting;
    void finish(std::optional<Map> map, std::string why);
  };
  ChannelList() : _state(std::make_shared<State>()) {}

  std::shared_ptr<State> _state;
  brivane_firmware_api::WorkerThread _thread;
};

// The installation's server's list, being fetched; without a server set, unavailable with
// NO_SERVER_SET.
std::shared_ptr<ChannelList> channel_list_from_settings(const brivane_firmware_api::InstallationSettings& settings,
                                                        const std::string& dms_token,
                                                        const brivane_firmware_api::DmsOptions& options);

}  // namespace device_gui
