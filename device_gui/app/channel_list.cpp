#include "device_gui/app/channel_list.hpp"

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"

namespace device_gui {

using namespace brivane_firmware_api;

namespace {
Logger& log() { return get_logger("device_gui.channels"); }
}  // namespace

void ChannelList::State::finish(std::optional<Map> map, std::string why) {
  std::vector<Done> callbacks;
  {
    std::lock_guard lock(mutex);
    channels = std::move(map);
    problem = std::move(why);
    done = true;
    callbacks.swap(waiting);
  }
  changed.notify_all();
  for (auto& callback : callbacks) {
    try {
      callback(channels, problem);
    } catch (const std::exception&) {
      log_exception(log(), LogLevel::error, "a screen's use of the firmware channels failed");
    }
  }
}

std::shared_ptr<ChannelList> ChannelList::fetch(std::function<Map()> ask, std::chrono::milliseconds exit_wait) {
  std::shared_ptr<ChannelList> list(new ChannelList());
  // The body holds the state, not the list: a list gone at exit leaves the thread nothing to touch.
  list->_thread.start(
      "fw-channels",
      [state = list->_state, ask = std::move(ask)](std::stop_token) {
        try {
          state->finish(ask(), {});
        } catch (const std::exception& e) {
          log().warning("the firmware channels could not be fetched: {}", e.what());
          state->finish(std::nullopt, e.what());
        } catch (...) {
          // Nobody who waits for the answer may wait for ever.
          state->finish(std::nullopt, "unknown failure");
        }
      },
      {.logger = &log(), .stop_timeout = exit_wait});
  return list;
}

std::shared_ptr<ChannelList> ChannelList::known(Map channels) {
  std::shared_ptr<ChannelList> list(new ChannelList());
  list->_state->finish(std::move(channels), {});
  return list;
}

std::shared_ptr<ChannelList> ChannelList::unavailable(std::string problem) {
  std::shared_ptr<ChannelList> list(new ChannelList());
  list->_state->finish(std::nullopt, std::move(problem));
  return list;
}

ChannelList::~ChannelList() = default;

std::optional<ChannelList::Map> ChannelList::wait(std::stop_token stop) const {
  std::unique_lock lock(_state->mutex);
  _state->changed.wait(lock, stop, [this] { return _state->done; });
  if (!_state->done) return std::nullopt;
  return _state->channels;
}

void ChannelList::when_done(Done done) {
  std::optional<Map> channels;
  std::string problem;
  {
    std::lock_guard lock(_state->mutex);
    if (!_state->done) {
      _state->waiting.push_back(std::move(done));
      return;
    }
    channels = _state->channels;
    problem = _state->problem;
  }
  done(channels, problem);
}

bool ChannelList::is_done() const {
  std::lock_guard lock(_state->mutex);
  return _state->done;
}

std::shared_ptr<ChannelList> channel_list_from_settings(const InstallationSettings& settings, const std::string& dms_token,
                                                        const DmsOptions& options) {
  if (settings.dms_url.empty()) return ChannelList::unavailable(NO_SERVER_SET);
  return ChannelList::fetch([dms_token, base = settings.dms_base_url(), options] {
    DeviceManagementServerApi dms(dms_token, base, options);
    return dms.channel_list();
  });
}

}  // namespace device_gui
