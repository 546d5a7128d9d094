// The server's firmware channels, asked once on a thread of their own: every screen that waits
// gets the one answer, whether it asked before or after it came; a failure is a problem text and
// no map; a wait ends when its stop fires, even if the server never answers.
#include <gtest/gtest.h>

#include <future>
#include <utility>
#include <stdexcept>
#include <thread>

#include "device_gui/app/channel_list.hpp"

using device_gui::ChannelList;

namespace {

// A server that answers when the test says so. The question holds its own share of what it
// touches: a fetch left running at exit may outlive the test.
struct HeldAnswer {
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  std::function<ChannelList::Map()> ask(ChannelList::Map answer, bool fail = false) {
    return [released = released, asked = asked, answer, fail] {
      ++*asked;
      released.wait();
      if (fail) throw std::runtime_error("connection refused");
      return answer;
    };
  }
};

}  // namespace

TEST(ChannelList, EveryWaiterGetsTheOneAnswerBeforeOrAfterItCame) {
  HeldAnswer server;
  auto list = ChannelList::fetch(server.ask({{"1", "stable"}, {"2", "beta"}}));
  // Called on the fetch's thread: what it saw comes back through a promise.
  std::promise<std::pair<std::optional<ChannelList::Map>, std::string>> early_call;
  auto early_seen = early_call.get_future();
  list->when_done([&](const auto& map, const std::string& problem) { early_call.set_value({map, problem}); });
  auto waiter = std::async(std::launch::async, [&] { return list->wait(); });
  EXPECT_FALSE(list->is_done());
  server.go.set_value();

  auto waited = waiter.get();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->at("2"), "beta");
  ASSERT_TRUE(list->is_done());
  auto [early, early_problem] = early_seen.get();
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, *waited);
  EXPECT_EQ(early_problem, "");

  bool late = false;
  list->when_done([&](const auto& map, const std::string&) { late = map && map->size() == 2; });
  EXPECT_TRUE(late);  // at once, on this thread
  EXPECT_EQ(server.asked->load(), 1);
}

TEST(ChannelList, AFailureIsAProblemAndNoMap) {
  struct Case {
    const char* what;
    std::function<std::shared_ptr<ChannelList>(HeldAnswer&)> make;
    std::string problem;
  };
  const Case cases[] = {
      {"the server refuses", [](HeldAnswer& s) { return ChannelList::fetch(s.ask({}, true)); }, "connection refused"},
      {"no server is set", [](HeldAnswer&) { return ChannelList::unavailable("No server"); }, "No server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeldAnswer server;
    auto list = c.make(server);
    server.go.set_value();
    EXPECT_FALSE(list->wait());
    std::string problem;
    bool had_map = true;
    list->when_done([&](const auto& map, const std::string& p) {
      had_map = map.has_value();
      problem = p;
    });
    EXPECT_FALSE(had_map);
    EXPECT_EQ(problem, c.problem);
  }
}

TEST(ChannelList, AWaitEndsWhenItsStopFiresThoughTheServerNeverAnswers) {
  HeldAnswer server;
  {
    auto list = ChannelList::fetch(server.ask({{"1", "stable"}}), std::chrono::milliseconds(100));
    std::stop_source stop;
    auto waiter = std::async(std::launch::async, [&] { return list->wait(stop.get_token()); });
    stop.request_stop();
    EXPECT_FALSE(waiter.get());
    EXPECT_FALSE(list->is_done());
  }
  // The list is gone; the answer that comes now finds nobody and harms nothing.
  server.go.set_value();
}

TEST(ChannelList, FromTheSettingsWithoutAServerNothingIsAsked) {
  brivane_firmware_api::InstallationSettings settings;
  auto list = device_gui::channel_list_from_settings(settings, "token", {});
  ASSERT_TRUE(list->is_done());
  std::string problem;
  list->when_done([&](const auto&, const std::string& p) { problem = p; });
  EXPECT_EQ(problem, "No device management server is set (dms_url)");
}
