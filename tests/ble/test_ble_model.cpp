/*
 * Checks the BLE layer that does not depend on a particular radio: address and UUID texts, error
 * types, device sets, the manager that chooses and connects a device, and a peripheral's
 * characteristic. The manager tests place fake devices in range of a fake client, run start and
 * close, and then read the counters and arguments the fakes recorded together with the captured
 * log. With an address the manager asks the client for that device directly; without one it scans
 * and insists on a single candidate. Either way it then connects and discovers, retrying after
 * some kinds of error only.
 */
#include <gtest/gtest.h>

#include "brivane_firmware_api/ble/ble.hpp"
#include "brivane_firmware_api/core/ble_address.hpp"
#include "tests/ble/fake_ble.hpp"
#include "tests/support/log_capture.hpp"

using namespace brivane_firmware_api;
using brivane_test::FakeBleClient;
using brivane_test::FakeBleDevice;
using brivane_test::LogCapture;

// Octets are stored least significant first, so the text reads them backwards: 13 71 DA 7D 1A 00
// becomes 00:1A:7D:DA:71:13. Type 0 adds the P, type 1 or no type does not. Parsing drops the P,
// so a caller who needs the type has to get it from the text.
TEST(BleAddress, TextAndByteFormsRoundTrip) {
  const Bytes octets{0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00};
  EXPECT_EQ(ble_bytes_address_to_string(octets, 0), "00:1A:7D:DA:71:13P");
  EXPECT_EQ(ble_bytes_address_to_string(octets, 1), "00:1A:7D:DA:71:13");
  EXPECT_EQ(ble_bytes_address_to_string(octets), "00:1A:7D:DA:71:13");
  EXPECT_EQ(ble_string_to_bytes_address("00:1A:7D:DA:71:13P"), octets);
  EXPECT_EQ(ble_string_to_bytes_address("00:1a:7d:da:71:13"), octets);
  // Wrong counts of octets, a letter that is no hex digit, missing colons, a doubled suffix, an
  // empty octet and an octet of three digits are all refused.
  for (const char* bad : {"", "00:1A:7D:DA:71", "00:1A:7D:DA:71:13:44", "00:1A:7D:DA:71:GG", "001A7DDA7113",
                          "00:1A:7D:DA:71:13PP", "00:1A:7D:DA::13", "000:1A:7D:DA:71:13"}) {
    EXPECT_THROW(ble_string_to_bytes_address(bad), InvalidValue) << bad;
  }
  // The one text form underneath, also in the lower case of the dongle's log lines.
  EXPECT_EQ(format_ble_address(octets, HexLetters::lower), "00:1a:7d:da:71:13");
  // A single digit is enough for an octet here. This lower parser does not know the P suffix and
  // rejects it, as the next check shows.
  EXPECT_EQ(parse_ble_address("0:1A:7D:DA:71:13"), octets);
  try {
    parse_ble_address("00:1A:7D:DA:71:13P");
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Invalid BLE address '00:1A:7D:DA:71:13P'");
  }
}

// Without a suffix the top two bits of the first octet decide: C4 starts with 11 (random static),
// 4A with 01 (resolvable), 3F with 00 (non-resolvable), and 8A with 10, which stands for no type.
// The P suffix wins over the bits, so C4 with a P is public.
TEST(BleAddress, DetectTypeFromText) {
  struct Case {
    const char* text;
    std::optional<BleAddressType> type;
  } cases[] = {
      {"C4:00:00:00:00:01", BleAddressType::RANDOM_STATIC},
      {"4A:00:00:00:00:01", BleAddressType::RANDOM_PRIVATE_RESOLVABLE},
      {"3F:00:00:00:00:01", BleAddressType::RANDOM_PRIVATE_NON_RESOLVABLE},
      {"8A:00:00:00:00:01", std::nullopt},
      {"8A:00:00:00:00:01P", BleAddressType::PUBLIC},
      {"C4:00:00:00:00:01P", BleAddressType::PUBLIC},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ble_string_detect_address_type(c.text), c.type) << c.text;
}

TEST(BleUuid, ShortenCanonicalAndBytes) {
  // A UUID on the Base UUID shrinks to four digits when its upper 16 bits are zero and to eight
  // otherwise. Any other UUID stays whole. The result is in upper case in each case.
  struct Case {
    const char* in;
    const char* out;
  } shorten[] = {
      {"0000180d-0000-1000-8000-00805f9b34fb", "180D"},
      {"A1B2C3D4-0000-1000-8000-00805F9B34FB", "A1B2C3D4"},
      {"00004200-f366-40b2-ac37-70cce0aa83b1", "00004200-F366-40B2-AC37-70CCE0AA83B1"},
      {"2a37", "2A37"},
  };
  for (const auto& c : shorten) EXPECT_EQ(ble_uuid_shorten(c.in), c.out) << c.in;

  // Short forms are padded to eight digits and get the tail of the Base UUID. The given digits
  // keep their letter case, so 180D yields an upper case head on a lower case tail, and canonical
  // texts cannot be compared byte for byte.
  EXPECT_EQ(ble_uuid_canonical("180D"), "0000180D-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(ble_uuid_canonical("a1b2c3d4"), "a1b2c3d4-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(ble_uuid_canonical("00004200-f366-40B2-AC37-70CCE0AA83B1"), "00004200-f366-40B2-AC37-70CCE0AA83B1");
  try {
    ble_uuid_canonical("ab");
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Invalid UUID string 'ab'");
  }

  EXPECT_EQ(ble_bytes_uuid_to_string(Bytes{0x0D, 0x18}), "180D");
  // The Base UUID carrying 0x2A37, least significant octet first.
  Bytes base{0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x37, 0x2A, 0x00, 0x00};
  EXPECT_EQ(ble_bytes_uuid_to_string(base), "2A37");
  Bytes service{0xB1, 0x83, 0xAA, 0xE0, 0xCC, 0x70, 0x37, 0xAC, 0xB2, 0x40, 0x66, 0xF3, 0x00, 0x42, 0x00, 0x00};
  EXPECT_EQ(ble_bytes_uuid_to_string(service), "00004200-F366-40B2-AC37-70CCE0AA83B1");
  // Only the 16-octet form is shortened. Four octets keep all eight digits even though the upper
  // half is zero.
  EXPECT_EQ(ble_bytes_uuid_to_string(Bytes{0x0D, 0x18, 0x00, 0x00}), "0000180D");
  try {
    ble_bytes_uuid_to_string(Bytes{1, 2, 3});
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Invalid BLE UUID");
  }
}

// A handler for a base class does not match when that base is ambiguous. If each parent brought
// its own std::exception, the last handler here would miss and the error would escape, so the
// third text shows that the base is shared.
TEST(BleErrors, TwoParentErrorsAreCaughtByEitherFamilyAndByStdException) {
  // Throws anew for each handler, because a single try would stop at the first one that matches.
  auto caught_as = [](auto thrower) {
    std::vector<std::string> got;
    try {
      thrower();
    } catch (const InvalidValue& e) {
      got.push_back(std::string("invalid:") + e.what());
    }
    try {
      thrower();
    } catch (const BleError& e) {
      got.push_back(std::string("ble:") + e.what());
    }
    try {
      thrower();
    } catch (const std::exception& e) {
      got.push_back(std::string("std:") + e.what());
    }
    return got;
  };
  EXPECT_EQ(caught_as([] { throw BleTimeoutError("scan timed out"); }),
            (std::vector<std::string>{"invalid:scan timed out", "ble:scan timed out", "std:scan timed out"}));
  EXPECT_EQ(caught_as([] { throw BleConnectError("no link"); }),
            (std::vector<std::string>{"invalid:no link", "ble:no link", "std:no link"}));
  // The one-line form names the type without its namespace.
  EXPECT_EQ(exception_to_oneliner(BleConnectError("x")), "BleConnectError: x");
}

// a1 and a2 are separate objects with one address. The set compares addresses, so inserting a2
// adds nothing and the size stays 2; it also puts 01 first although b was listed before it.
TEST(BleDevice, SetsMergeByAddressAndTextForms) {
  auto a1 = std::make_shared<FakeBleDevice>("C4:00:00:00:00:01", "TAVO");
  auto a2 = std::make_shared<FakeBleDevice>("C4:00:00:00:00:01");
  auto b = std::make_shared<FakeBleDevice>("C4:00:00:00:00:02");
  BleDeviceSet set{b, a1};
  set.insert(a2);
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ((*set.begin())->address(), "C4:00:00:00:00:01");
  EXPECT_EQ(a1->str(), "BLE device \"TAVO\" [C4:00:00:00:00:01]");
  EXPECT_EQ(b->str(), "BLE device [C4:00:00:00:00:02]");
  // 23 is the smallest MTU a BLE link can have, reported while there is no connection.
  EXPECT_EQ(b->mtu(), 23);
}

class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBleClient> client = std::make_shared<FakeBleClient>();
  LogCapture capture;
};

TEST_F(ManagerTest, WithAnAddressNeverScans) {
  RawBleDeviceManager manager(client, false, "C4:00:00:00:00:07");
  manager.start();
  EXPECT_TRUE(client->scans.empty());
  EXPECT_EQ(client->from_address_calls, std::vector<std::string>{"C4:00:00:00:00:07"});
  EXPECT_EQ(manager.device()->address(), "C4:00:00:00:00:07");
  // A device that was never scanned has no name, so the log line uses the placeholder.
  EXPECT_TRUE(capture.contains("connecting to device \"<unknown>\" [C4:00:00:00:00:07]"));
  manager.close();
  // close gives the device up, and asking for it afterwards raises an error instead of returning
  // null.
  EXPECT_THROW(manager.device(), BleError);
}

TEST_F(ManagerTest, WithoutAddressAnySecondAdvertiserInRangeFails) {
  client->in_range = {std::make_shared<FakeBleDevice>("C4:00:00:00:00:02", "B"),
                      std::make_shared<FakeBleDevice>("C4:00:00:00:00:01")};
  client->in_range[1]->advertised = {"180D"};  // not even a sensor: still a candidate
  RawBleDeviceManager manager(client, false, std::nullopt, std::nullopt, 1.5);
  try {
    manager.start();
    FAIL();
  } catch (const BleConnectError& e) {
    EXPECT_STREQ(e.what(),
                 "multiple suitable devices found! please restrict the selection by specifying an address.");
  }
  ASSERT_EQ(client->scans.size(), 1u);
  // The scan goes out without any filter, which is why the heart-rate advertiser counts as a
  // second candidate.
  EXPECT_FALSE(client->scans[0].service_uuid);
  EXPECT_FALSE(client->scans[0].device_address);
  EXPECT_EQ(client->scans[0].timeout, 1.5);
  // The candidates are logged in address order, not in the order they were found: 01 comes before
  // 02.
  EXPECT_EQ(capture.messages("brivane.ble"),
            (std::vector<std::string>{"found multiple devices: (2 total)", "device <unknown> [C4:00:00:00:00:01]",
                                      "device B [C4:00:00:00:00:02]"}));
}

TEST_F(ManagerTest, NoDeviceFoundClosesAManagedClient) {
  // The second argument hands the client over to the manager, which then starts it and has to
  // close it again when start fails.
  RawBleDeviceManager manager(client, true);
  // The inner handler checks the text and rethrows, so that the macro can check the type of the
  // same exception.
  EXPECT_THROW(
      {
        try {
          manager.start();
        } catch (const BleConnectError& e) {
          EXPECT_STREQ(e.what(), "no suitable devices found!");
          throw;
        }
      },
      BleConnectError);
  EXPECT_EQ(client->starts, 1);
  EXPECT_EQ(client->closes, 1);
}

TEST_F(ManagerTest, ConnectRetriesLogEachFailedAttemptAndRaiseTheLast) {
  // There are four attempts in all. With three failures the fourth succeeds and three are logged;
  // with four the last one is thrown to the caller instead of logged, so the log again holds
  // three.
  struct Case {
    int failures;
    bool connected;
    std::size_t logged;
  } cases[] = {{3, true, 3}, {4, false, 3}};
  for (auto c : cases) {
    auto device = std::make_shared<FakeBleDevice>("C4:00:00:00:00:09");
    device->connect_failures = c.failures;
    // The manager has to get this very object from the client, or its counters would stay at zero.
    client->in_range = {device};
    // A capture of its own for each case keeps the first case's lines out of the second count.
    LogCapture local;
    RawBleDeviceManager manager(client, false, "C4:00:00:00:00:09", std::nullopt, 2.5);
    if (c.connected) {
      manager.start();
      EXPECT_TRUE(device->is_connected());
    } else {
      EXPECT_THROW(manager.start(), BleConnectError);
      EXPECT_THROW(manager.device(), BleError);
    }
    EXPECT_EQ(device->connects, 4);
    // The manager's one timeout limits every connect attempt, just as it limits the scan in the
    // test above.
    for (double t : device->connect_timeouts) EXPECT_EQ(t, 2.5);
    EXPECT_EQ(local.count("Connection failed\nBleConnectError: connection refused"), c.logged);
  }
}

// An attempt consists of connecting and discovering. When discovery fails the link is already up
// and must be dropped before connecting again: two connects, two discoveries, one disconnect, and
// a second disconnect from close.
TEST_F(ManagerTest, DiscoveryFailureDisconnectsBeforeTheNextAttempt) {
  auto device = std::make_shared<FakeBleDevice>("C4:00:00:00:00:09");
  device->discover_failures = 1;
  client->in_range = {device};
  RawBleDeviceManager manager(client, false, "C4:00:00:00:00:09");
  manager.start();
  EXPECT_EQ(device->connects, 2);
  EXPECT_EQ(device->disconnects, 1);
  EXPECT_EQ(device->discovers, 2);
  manager.close();
  manager.close();  // a second close finds nothing to disconnect
  EXPECT_EQ(device->disconnects, 2);
}

TEST_F(ManagerTest, ErrorsOfOtherKindsAreNotRetried) {
  // A plain BleError is not one of the retried kinds.
  struct Throwing : FakeBleDevice {
    using FakeBleDevice::FakeBleDevice;
    void discover_all(double) override { throw BleError("GATT database corrupt"); }
  };
  auto odd = std::make_shared<Throwing>("C4:00:00:00:00:0A");
  client->in_range = {odd};
  RawBleDeviceManager manager(client, true, "C4:00:00:00:00:0A");
  // There is one connect only, yet the cleanup is the same as after a retried error: the link is
  // dropped and the managed client closed.
  EXPECT_THROW(manager.start(), BleError);
  EXPECT_EQ(odd->connects, 1);
  EXPECT_EQ(odd->disconnects, 1);
  EXPECT_EQ(client->closes, 1);
}

TEST(BlePeripheralCharacteristic, DefaultsAndNotifyCallback) {
  // Without handlers of its own a characteristic refuses reads and writes. Notifications go
  // through the callback that on_notify stores while a subscriber is present.
  BlePeripheral::Characteristic c("2A37", {.properties = {BlePeripheral::CharProp::NOTIFY}});
  try {
    c.on_write(Bytes{1});
    FAIL();
  } catch (const NotSupportedError& e) {
    EXPECT_STREQ(e.what(), "write not implemented");
  }
  EXPECT_THROW(c.on_read(), NotSupportedError);
  Bytes value{1, 2};
  EXPECT_EQ(c.send_notification(value), BlePeripheral::NotifyResult::NOT_SUBSCRIBED);
  int sent = 0;
  // The callback's result becomes the result of send_notification. The counter ends at 1, which
  // shows that the sends before subscribing and after unsubscribing never reached it.
  c.on_notify(true, [&](ByteView) {
    ++sent;
    return BlePeripheral::NotifyResult::OK;
  });
  EXPECT_EQ(c.send_notification(value), BlePeripheral::NotifyResult::OK);
  c.on_notify(false, nullptr);
  EXPECT_EQ(c.send_notification(value), BlePeripheral::NotifyResult::NOT_SUBSCRIBED);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(to_string(BlePeripheral::CharProp::WRITE_WITHOUT_RESPONSE), "write-without-response");
  EXPECT_EQ(to_string(BlePeripheral::NotifyResult::NO_BUFFER), "no-buffer");
}
