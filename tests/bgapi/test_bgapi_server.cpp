// The peripheral role: advertising layouts, the attribute cache, and the dongle's own database
// through the virtual dongle.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bgapi/server.hpp"
#include "sim/bled112/virtual_bled112.hpp"

namespace {

using bgapi::Bytes;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The URI body is written out by hand here, so the encoder is checked against fixed bytes and not
// against itself.
TEST(BgapiServer, WebUriBeaconLayouts) {
  struct Case {
    const char* uri;
    Bytes encoded;
  };
  const Case cases[] = {
      {"https://www.example.com/", [] { Bytes b{0x01}; auto t = text("example"); b.insert(b.end(), t.begin(), t.end()); b.push_back(0x00); return b; }()},
      {"http://go.org", [] { Bytes b{0x02}; auto t = text("go"); b.insert(b.end(), t.begin(), t.end()); b.push_back(0x08); return b; }()},
      {"urn-12-34", Bytes{0x04, 0x12, 0x34}},
  };
  for (const auto& c : cases) {
    // The length byte counts all that follows it: five fixed bytes (0x16 to 0x08) and the encoded
    // URI. For "example" that is 5 + 9 = 14.
    Bytes expected{0x03, 0x03, 0xD8, 0xFE, static_cast<std::uint8_t>(5 + c.encoded.size()), 0x16, 0xD8, 0xFE, 0x00, 0x08};
    expected.insert(expected.end(), c.encoded.begin(), c.encoded.end());
    EXPECT_EQ(bgapi::BlueGigaServer::physical_web_advertising(c.uri), expected) << c.uri;
  }
  try {
    bgapi::BlueGigaServer::physical_web_advertising("ftp:abc");
    FAIL();
  } catch (const bgapi::BlueGigaModuleException& e) {
    EXPECT_STREQ(e.what(), "Unable to encode URI:ftp:abc");
  }
}

TEST(BgapiServer, IBeaconLayout) {
  Bytes data = bgapi::BlueGigaServer::ibeacon_advertising("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0", 1, 2);
  ASSERT_EQ(data.size(), 30u);
  // 0x1A is 26, the number of bytes after it: 30 in all, less the first four.
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 9), (Bytes{0x02, 0x01, 0x06, 0x1A, 0xFF, 0x4C, 0x00, 0x02, 0x15}));
  EXPECT_EQ(data[9], 0xE2);
  // The numbers 1 and 2 are stored high byte first, ahead of the closing 0xDC.
  EXPECT_EQ(Bytes(data.end() - 5, data.end()), (Bytes{0x00, 0x01, 0x00, 0x02, 0xDC}));
}

TEST(BgapiServer, AttributeCacheRule) {
  Bytes cached{1, 2, 3, 4, 5};
  // A write at offset 2 keeps the two bytes before it. With nothing cached, those two become
  // zeros, and a write at offset 0 drops the old tail, so five bytes shrink to one.
  bgapi::BlueGigaServer::update_attribute_cache(cached, true, 2, {7, 8, 9});
  EXPECT_EQ(cached, (Bytes{1, 2, 7, 8, 9}));
  Bytes empty;
  bgapi::BlueGigaServer::update_attribute_cache(empty, false, 2, {7, 8, 9});
  EXPECT_EQ(empty, (Bytes{0, 0, 7, 8, 9}));
  bgapi::BlueGigaServer::update_attribute_cache(cached, true, 0, {6});
  EXPECT_EQ(cached, (Bytes{6}));
}

TEST(BgapiServer, OwnDatabaseAndAdvertisingThroughTheDongle) {
  sim::VirtualBled112 dongle;
  dongle.set_local_attribute(5, sim::uuid_bytes("2A00"), text("abc"));
  bgapi::BlueGigaModule::Options options;
  options.timeout = 0.05;
  bgapi::BlueGigaServer server(dongle.port(), options);
  server.start_reader();

  server.write_attribute(5, text("xyz"), 0, 3);
  EXPECT_EQ(dongle.local_value(5), text("xyz"));
  EXPECT_EQ(server.read_by_handle(5, 0, 3), text("xyz"));
  EXPECT_EQ(server.read_type(5, 3), sim::uuid_bytes("2A00"));
  EXPECT_EQ(server.read_type(99, 0.2), std::nullopt);  // the dongle does not answer

  // Offset 1 keeps the "x" of "xyz" and replaces the rest, giving "xhi". The cache follows in its
  // own time, so the loop polls for up to 1000 × 5 ms, about five seconds.
  dongle.central_write(0, 5, text("hi"), 1);
  for (int i = 0; i < 1000 && server.cached_value(5) != text("xhi"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server.cached_value(5), text("xhi"));

  server.advertise_general();
  server.setup_ibeacon("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0", 1, 2);
  server.read_type(5, 3);  // a round trip, so the commands before it have been handled
  EXPECT_EQ(dongle.gap_mode(), (std::pair<std::uint8_t, std::uint8_t>{2, 2}));
  EXPECT_EQ(dongle.advertising_data(false), bgapi::BlueGigaServer::ibeacon_advertising("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0", 1, 2));
  server.stop_advertising();
}

}  // namespace
