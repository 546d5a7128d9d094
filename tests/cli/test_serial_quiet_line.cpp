// A serial line that stays quiet for longer than the reader's poll slice is not a hang-up: a
// sensor that takes a while to answer must not end the link (tavo-cli rest relies on it).

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "brivane_firmware_api/link/serial.hpp"
#include "tests/support/pty_pair.hpp"

using namespace brivane_firmware_api;
using namespace std::chrono_literals;

TEST(SerialQuietLine, ReadingGoesOnAfterASilence) {
  brivane_test::PtyPair pty;
  SerialStream stream(pty.slave_path(), 115200);
  stream.start();
  EventSequence events = stream.event_source();
  std::thread late_device([&] {
    std::this_thread::sleep_for(1500ms);  // longer than one poll slice of the reader
    pty.write_master({1, 2, 3});
  });
  auto event = events.next();
  late_device.join();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->data, (Bytes{1, 2, 3}));
  stream.close();
  EXPECT_FALSE(events.next().has_value());
}
