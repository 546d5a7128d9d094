// The module's procedures against the virtual dongle over a pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <thread>

#include "bgapi/module.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "sim/bled112/virtual_bled112.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using bgapi::Bytes;
using brivane_test::LogCapture;
using Clock = std::chrono::steady_clock;
using brivane_test::eventually;

// Address bytes are kept least significant first, the order they have in packets. This one
// therefore reads c4:11:22:33:44:55 in the connection error texts checked below.
const Bytes SENSOR_ADDRESS{0x55, 0x44, 0x33, 0x22, 0x11, 0xC4};
const Bytes OTHER_ADDRESS{0x01, 0x02, 0x03, 0x04, 0x05, 0xD0};

// The 0.05 s read time-out sets how soon a quiet line is noticed, which the test with the
// truncated packet waits for. The three-second limits matter only when an answer fails to come, so
// a passing procedure never waits them out.
bgapi::BlueGigaModule::Options fast_options() {
  bgapi::BlueGigaModule::Options o;
  o.timeout = 0.05;
  o.timeouts.gatt = 3;
  o.timeouts.find_information = 3;
  o.timeouts.subscription = 3;
  o.timeouts.disconnect = 3;
  o.timeouts.connect = 3;
  o.timeouts.command_response = 3;
  return o;
}

// Turns the expected exception into its text so that it can be compared in one line. When nothing
// is thrown the marker text comes back, and the comparison fails with a readable message. An
// exception not derived from std::exception passes through to the test framework.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Gives each test its own virtual dongle with two peripherals. The client is not opened in SetUp,
// so a test can first bring the dongle into some state, as the reset test does with a connection
// the client knows nothing of.
class DongleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database call fills h with the handles it assigned, which the tests use instead of fixed
    // numbers. In the scan response, length 5 covers the type byte and the four letters. The
    // preferred interval of 6 units of 1.25 ms gives the 7.5 ms checked after connecting.
    sensor = dongle.add_peripheral({.address = SENSOR_ADDRESS,
                                    .adv_data = sim::byte_stream_advertising(),
                                    .scan_response = {0x05, 0x09, 'T', 'A', 'V', 'O'},
                                    .preferred_interval = 6},
                                   sim::byte_stream_database(&h));
    sim::GattDatabase heart;  // a device that is not a sensor
    heart.add_service(sim::uuid_bytes("180D"));
    heart.add_characteristic(sim::uuid_bytes("2A37"), sim::PROP_NOTIFY);
    // The advertising data holds two elements, each led by its length: 02 01 06, then 03 03 0D 18.
    // The second carries the service 180D with its low byte first, which is why the scan test
    // expects 0D 18.
    other = dongle.add_peripheral(
        {.address = OTHER_ADDRESS, .address_type = 1, .adv_data = {0x02, 0x01, 0x06, 0x03, 0x03, 0x0D, 0x18}},
        std::move(heart));
  }

  void open_client() {
    client = std::make_unique<bgapi::BlueGigaClient>(dongle.port(), fast_options());
    // The variable only has to exist: an empty value turns the trace on too. The logs are piped
    // before the reader starts, so the trace includes the reader's first lines.
    if (std::getenv("BGAPI_TEST_TRACE") != nullptr) client->pipe_logs_to_terminal(brivane_firmware_api::LogLevel::debug);
    client->start_reader();
  }

  // The interval range is in units of 1.25 ms, so 6 to 48 means 7.5 to 60 ms, and the sensor's
  // preferred 6 lies within it. Tests of failing attempts pass a shorter time-out, to be done
  // sooner.
  std::shared_ptr<bgapi::BLEConnection> connect_sensor(double timeout = 3) {
    return client->connect(SENSOR_ADDRESS, 0, {.timeout = timeout, .conn_interval_min = 6, .conn_interval_max = 48});
  }

  // The two group reads come first because the loop walks the services they found. The steps
  // inside the loop then gather the characteristics and descriptors that characteristic()
  // searches, so a test calls this before looking one up.
  static void discover(bgapi::BLEConnection& c) {
    c.read_by_group_type(bgapi::GATTService::PRIMARY_SERVICE_UUID);
    c.read_by_group_type(bgapi::GATTService::SECONDARY_SERVICE_UUID);
    for (const auto& service : c.get_services()) {
      c.find_information(service);
      c.read_by_type(service, bgapi::GATTCharacteristic::CHARACTERISTIC_UUID);
      c.read_by_type(service, bgapi::GATTCharacteristic::USER_DESCRIPTION);
      c.read_by_type(service, bgapi::GATTCharacteristic::CLIENT_CHARACTERISTIC_CONFIG);
    }
  }

  // Returns a copy of the first record with this UUID, so the caller may keep it after the list
  // has gone. With no match the result is empty, and callers must check it before dereferencing.
  static std::optional<bgapi::GATTCharacteristic> characteristic(const bgapi::BLEConnection& c, std::string_view uuid) {
    for (const auto& ch : c.get_characteristics()) {
      if (ch.uuid == sim::uuid_bytes(uuid)) return ch;
    }
    return std::nullopt;
  }

  sim::VirtualBled112 dongle;
  sim::ByteStreamHandles h;
  std::shared_ptr<sim::SimPeripheral> sensor, other;
  std::unique_ptr<bgapi::BlueGigaClient> client;  // declared last: goes first
};

TEST_F(DongleTest, ScanReportsSensorsAndForeignDevices) {
  open_client();
  client->active_scan();
  auto responses = client->scan_all(0.3);
  // Polled rather than checked once, so a stop command still on its way to the dongle does not
  // fail the test.
  EXPECT_TRUE(eventually([&] { return !dongle.scanning(); }));
  bool sensor_adv = false, sensor_scan_rsp = false, other_seen = false;
  for (auto& r : responses) {
    if (r.sender == SENSOR_ADDRESS && r.packet_type == bgapi::GAP_SCAN_HEADER_ADV_IND) {
      sensor_adv = true;
      EXPECT_EQ(r.get_services(), std::vector<Bytes>{sim::uuid_bytes(brivane_firmware_api::BYTE_STREAM_SERVICE_UUID)});
    }
    if (r.sender == SENSOR_ADDRESS && r.packet_type == bgapi::GAP_SCAN_HEADER_SCAN_RSP) {
      sensor_scan_rsp = true;
      // adv_payload and services are read as plain fields here and below, so the data has to be
      // parsed first. The payload 05 09 T A V O is one element, hence the size of 1.
      r.parse_advertisement_data();
      ASSERT_EQ(r.adv_payload.size(), 1u);
      EXPECT_EQ(r.adv_payload[0], (bgapi::AdElement{"BLE_GAP_AD_TYPE_COMPLETE_LOCAL_NAME", Bytes{'T', 'A', 'V', 'O'}}));
    }
    if (r.sender == OTHER_ADDRESS) {
      other_seen = true;
      EXPECT_EQ(r.address_type, 1);
      r.parse_advertisement_data();
      EXPECT_EQ(r.services, std::vector<Bytes>{Bytes({0x0D, 0x18})});
    }
  }
  // The expectations in the loop pass without being run if no matching response came. These flags
  // make sure that each of the three kinds was really seen.
  EXPECT_TRUE(sensor_adv);
  EXPECT_TRUE(sensor_scan_rsp);
  EXPECT_TRUE(other_seen);
}

TEST_F(DongleTest, ConnectDiscoverSubscribeAndExchangeData) {
  open_client();
  auto c = connect_sensor();
  ASSERT_TRUE(c);
  EXPECT_TRUE(sensor->is_connected());
  EXPECT_EQ(c->get_connected_address(), SENSOR_ADDRESS);
  // The sensor asks for its own interval after connecting; the record follows.
  EXPECT_TRUE(eventually([&] { return c->interval() == 6; }));
  EXPECT_DOUBLE_EQ(c->get_conn_interval_ms(), 7.5);

  discover(*c);
  auto out = characteristic(*c, brivane_firmware_api::BYTE_STREAM_SENSOR_TO_HOST_UUID);
  auto in = characteristic(*c, brivane_firmware_api::BYTE_STREAM_HOST_TO_SENSOR_UUID);
  ASSERT_TRUE(out && in);
  EXPECT_EQ(out->value_handle, h.out_value);
  EXPECT_TRUE(out->has_notify());
  EXPECT_EQ(in->value_handle, h.in_value);
  EXPECT_TRUE(in->is_writable() && in->is_write_no_response());
  ASSERT_TRUE(out->get_descriptor_by_uuid(bgapi::GATTCharacteristic::CLIENT_CHARACTERISTIC_CONFIG));
  EXPECT_EQ(out->get_descriptor_by_uuid(bgapi::GATTCharacteristic::USER_DESCRIPTION)->value, (Bytes{'o', 'u', 't'}));
  EXPECT_EQ(in->get_descriptor_by_uuid(bgapi::GATTCharacteristic::USER_DESCRIPTION)->value, (Bytes{'i', 'n'}));

  // Notifications arrive in order, paced by the link model.
  std::mutex m;
  Bytes received;
  // Values arrive on another thread than the one that polls received, so both sides take m. The
  // callback is assigned before the subscription, so that not even the first notification is
  // missed.
  c->assign_attrclient_value_callback(h.out_value, [&](const Bytes& v) {
    std::lock_guard lock(m);
    received.insert(received.end(), v.begin(), v.end());
  });
  c->characteristic_subscription(*out, false, true);
  EXPECT_TRUE(sensor->is_subscribed(h.out_value));
  constexpr int PACKETS = 40;
  Bytes sent;
  for (int i = 0; i < PACKETS; ++i) {
    // Twenty bytes is the most a notification carries at the default ATT MTU of 23, after 3 bytes
    // of header. Each chunk is filled with its own index, so a lost, repeated or swapped chunk
    // shows when the 800 bytes are compared.
    Bytes chunk(20, static_cast<std::uint8_t>(i));
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    // With no_buffer the chunk was not queued, so the same one is offered again; going on would
    // leave a gap. The 2 ms pause is shorter than the 7.5 ms interval, so a freed buffer is soon
    // filled and the link stays busy.
    while (sensor->notify(h.out_value, chunk) == sim::NotifyResult::no_buffer) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return received.size() == sent.size();
  }));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(received, sent);
  }
  // At most 4 packets per connection event, so 40 packets took at least 10 events (7.5 ms apart).
  EXPECT_LE(sensor->stats().max_notifications_per_event, 4u);
  EXPECT_GE(sensor->stats().notification_events, 10u);

  // Writes without response: refusals are retried after an interval.
  std::vector<Bytes> writes;
  // The handle is checked so that writes to other attributes do not count. The hook shares m with
  // the notification callback and with the polling below.
  sensor->on_write([&](std::uint16_t handle, const Bytes& data) {
    std::lock_guard lock(m);
    if (handle == h.in_value) writes.push_back(data);
  });
  // The last argument of the write is the number of tries. With 2 refusals and 5 tries the third
  // one succeeds. With 5 refusals and 3 tries the write gives up and leaves 2 refusals, which the
  // next write uses up before its third try succeeds.
  sensor->refuse_write_commands(2);
  EXPECT_TRUE(c->wr_noresp_by_handle(h.in_value, Bytes{'a', 'b', 'c'}, 5));
  EXPECT_EQ(sensor->stats().write_commands_refused, 2u);
  sensor->refuse_write_commands(5);
  EXPECT_FALSE(c->wr_noresp_by_handle(h.in_value, Bytes{'l', 'o', 's', 't'}, 3));  // given up, not sent
  EXPECT_TRUE(c->wr_noresp_by_handle(h.in_value, Bytes{'x'}, 5));                  // after the 2 refusals left
  // A write without response is not confirmed by the peer, so a true result does not mean the hook
  // has run yet. Two entries are expected, because the abandoned write must not appear.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return writes.size() == 2;
  }));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(writes, (std::vector<Bytes>{{'a', 'b', 'c'}, {'x'}}));
  }

  // A read returns the value read.
  auto name = characteristic(*c, "2A00");
  ASSERT_TRUE(name);
  EXPECT_EQ(c->read_by_handle(name->value_handle), (Bytes{'T', 'A', 'V', 'O'}));

  // The checks that follow do not poll, so disconnect() must return only once the link has ended
  // on both sides.
  client->disconnect(*c);
  EXPECT_FALSE(c->is_connected());
  EXPECT_EQ(dongle.connection_count(), 0u);
  EXPECT_FALSE(sensor->is_connected());
}

TEST_F(DongleTest, NonZeroResultsFailTheProcedureWithTheResultText) {
  open_client();
  auto c = connect_sensor();
  discover(*c);
  auto out = characteristic(*c, brivane_firmware_api::BYTE_STREAM_SENSOR_TO_HOST_UUID);
  ASSERT_TRUE(out);
  std::string cccd_handle = std::to_string(h.out_cccd);
  std::string out_handle = std::to_string(h.out_value);

  // Results from 0x0400 up carry the ATT error code in their low byte: 05 is Insufficient
  // Authentication. The descriptor write is refused, so the sensor must not count as subscribed
  // afterwards.
  sensor->set_write_result(h.out_cccd, 0x0405);
  EXPECT_EQ(error_text([&] { c->characteristic_subscription(*out, false, true); }),
            "Write failed! Connection:0 - Handle:" + cccd_handle + " - [Insufficient Authentication]");
  EXPECT_FALSE(sensor->is_subscribed(h.out_value));
  // No result was set for this handle. The refusal comes from the simulated database itself, as
  // this characteristic does not permit writes.
  EXPECT_EQ(error_text([&] { c->write_by_handle(h.out_value, Bytes{1}); }),
            "Write failed! Connection:0 - Handle:" + out_handle + " - [Write Not Permitted]");
  // A read that the peer refuses fails, even though values for that handle arrived before.
  sensor->on_read([&](std::uint16_t) { sensor->notify(h.out_value, Bytes{'o', 'l', 'd'}); });
  EXPECT_EQ(error_text([&] { c->read_by_handle(h.out_value); }),
            "Read Attribute by Handle failed! Connection:0 - Handle:" + out_handle + " - [Read Not Permitted]");
}

TEST_F(DongleTest, ReadIsNotEndedByANotificationOfTheSameHandle) {
  sim::GattDatabase db;
  db.add_service(sim::uuid_bytes("181A"));
  auto ch = db.add_characteristic(sim::uuid_bytes("2A6E"), sim::PROP_READ | sim::PROP_NOTIFY, {}, Bytes{'n', 'e', 'w'});
  auto thermo = dongle.add_peripheral({.address = {9, 9, 9, 9, 9, 9}}, std::move(db));
  open_client();
  auto c = client->connect(Bytes{9, 9, 9, 9, 9, 9}, 0, {.timeout = 3});
  discover(*c);
  auto characteristic_record = characteristic(*c, "2A6E");
  ASSERT_TRUE(characteristic_record);
  c->characteristic_subscription(*characteristic_record, false, true);
  // The notification goes out while the read is waiting and has the same handle as the value asked
  // for. A client that matched on the handle alone would return 'old' instead of 'new'.
  thermo->on_read([&](std::uint16_t handle) { thermo->notify(handle, Bytes{'o', 'l', 'd'}); });
  EXPECT_EQ(c->read_by_handle(ch.value), (Bytes{'n', 'e', 'w'}));
}

TEST_F(DongleTest, ReliableWriteGoesInMtuSizedChunksAndChecksEachStep) {
  open_client();
  auto c = connect_sensor();
  discover(*c);
  Bytes received;
  std::mutex m;
  // The hook replaces received instead of appending to it. Equality with the 45-byte value thus
  // shows that the sensor was handed the joined value, not its separate chunks.
  sensor->on_write([&](std::uint16_t, const Bytes& data) {
    std::lock_guard lock(m);
    received = data;
  });
  // A prepare write carries 5 bytes of header, which leaves 18 of the default MTU of 23. The 45
  // bytes therefore go as 18 + 18 + 9, at offsets 0, 18 and 36.
  Bytes value(45);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i);
  {
    LogCapture cap;
    c->reliable_write_by_handle(h.in_value, value);
    std::vector<std::pair<int, int>> chunks;  // (attribute offset, length) of each prepare write
    for (const auto& line : cap.messages("bgapi")) {
      if (line.rfind("=>[ ", 0) != 0) continue;
      auto bytes = line.substr(4);
      if (bytes.substr(6, 5) != "04 09") continue;  // class 4, id 9
      // Each byte takes three characters in the log line, so byte i starts at i * 3. After the 4
      // header bytes come the connection (byte 4), the handle (5 and 6), the offset with its low
      // byte first (7 and 8) and the chunk length (9).
      auto byte_at = [&](std::size_t i) { return std::stoi(bytes.substr(i * 3, 2), nullptr, 16); };
      chunks.emplace_back(byte_at(7) | (byte_at(8) << 8), byte_at(9));
    }
    EXPECT_EQ(chunks, (std::vector<std::pair<int, int>>{{0, 18}, {18, 18}, {36, 9}}));
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return received == value;
  }));

  // The successful write above already sent an execute command, so the failing one is measured
  // against this count. It must still send one more, although its very first chunk was refused.
  auto executes = dongle.count_command("attclient_execute_write");
  sensor->set_write_result(h.in_value, 0x0409);
  EXPECT_EQ(error_text([&] { c->reliable_write_by_handle(h.in_value, value); }),
            "Reliable write failed! Connection:0 - Handle:" + std::to_string(h.in_value) + " - Offset:0 - [Prepare Queue Full]");
  EXPECT_EQ(dongle.count_command("attclient_execute_write"), executes + 1);  // the queue is dropped
}

TEST_F(DongleTest, ConnectTimeOutCancelsTheAttemptAndClosesALateConnection) {
  open_client();
  // Only one attempt is refused, so the same sensor accepts the connection further down. That
  // shows the cancelled attempt left nothing behind that blocks a new one.
  sensor->refuse_connects(1);
  EXPECT_EQ(error_text([&] { connect_sensor(0.3); }), "Connection attempt unsuccessful! (c4:11:22:33:44:55)");
  EXPECT_EQ(dongle.count_command("gap_end_procedure"), 1u);
  EXPECT_EQ(dongle.connection_count(), 0u);
  EXPECT_TRUE(connect_sensor()->is_connected());  // the next attempt goes through
  client->disconnect(0);

  sensor->connect_late(true);  // the connection completes just as the attempt is cancelled
  EXPECT_EQ(error_text([&] { connect_sensor(0.3); }), "Connection attempt unsuccessful! (c4:11:22:33:44:55)");
  // The error may be reported before the late connection has been closed again, so the count is
  // polled here, unlike after the plain refusal above.
  EXPECT_TRUE(eventually([&] { return dongle.connection_count() == 0; }));
  EXPECT_FALSE(sensor->is_connected());
}

TEST_F(DongleTest, LinkLossEndsAWaitingProcedureAtOnce) {
  open_client();
  auto c = connect_sensor();
  discover(*c);
  // Dropping the link from the read hook makes sure that the loss comes while the read is waiting.
  // The read allows 30 s, so ending in under 20 s shows that the loss ended it and not its
  // time-out.
  sensor->on_read([&](std::uint16_t) { sensor->drop_link(); });
  auto start = Clock::now();
  EXPECT_EQ(error_text([&] { c->read_by_handle(h.out_value, 30.0); }), "Connection 0 lost [Connection Timeout]");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(c->is_connected());
  EXPECT_EQ(c->disconnect_reason(), bgapi::RESULT_CONNECTION_TIMEOUT);
  // A procedure started after the loss fails with a different text from one caught by it, but
  // still names the stored reason.
  EXPECT_EQ(error_text([&] { c->write_by_handle(h.in_value, Bytes{1}); }),
            "Write failed: connection 0 is closed [Connection Timeout]");
}

TEST_F(DongleTest, ResetEndsWhatADongleWasLeftDoing) {
  // The link is made before a client exists, so the client has no record of it. The reset cannot
  // rely on its own bookkeeping and sends eight disconnects, although only one link is open.
  dongle.connect_now(sensor);
  ASSERT_EQ(dongle.connection_count(), 1u);
  open_client();
  client->reset_ble_state();
  EXPECT_EQ(dongle.connection_count(), 0u);
  EXPECT_FALSE(sensor->is_connected());
  EXPECT_EQ(dongle.count_command("connection_disconnect"), 8u);
  EXPECT_EQ(dongle.gap_mode(), (std::pair<std::uint8_t, std::uint8_t>{0, 0}));
  EXPECT_TRUE(connect_sensor()->is_connected());
}

TEST_F(DongleTest, ModuleInformationAndAddress) {
  open_client();
  EXPECT_EQ(client->get_ble_address(), (Bytes{0x01, 0x00, 0x00, 0xEE, 0xEE, 0xEE}));
  auto info = client->get_module_info(3.0);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("FW Version"), "1.3.2.122");
  EXPECT_EQ(info->at("Hardware Version"), "1");
}

TEST_F(DongleTest, GarbageFromTheDongleCostsALogLineAndAResync) {
  open_client();
  LogCapture cap;
  // 0xFF has 15 in the bits of the technology type, hence 0x0f in the log. These 10 bytes and the
  // 5 of the truncated packet make up the 15 dropped bytes expected below.
  dongle.inject({0xFF, 0xFF, 0x80, 0x00, 0x0C, 0x05, 0xFF, 0xFF, 0xFF, 0xFF});  // garbage, an unknown class
  // The header announces 6 payload bytes and only one follows, so the reader can only wait until
  // the line goes quiet.
  dongle.inject({0x80, 0x06, 0x04, 0x05, 0x00});                              // a truncated packet
  // The truncated packet is given up once the line stays quiet for a read time-out.
  EXPECT_TRUE(eventually([&] { return cap.contains("Incomplete BGAPI packet [ 80 06 04 05 00 ] timed out; resynchronising"); }));
  EXPECT_TRUE(cap.contains("Unsupported techlogy type: 0x0f"));
  // The line is written before the episode's bytes are dropped and counted.
  EXPECT_TRUE(eventually([&] { return client->api().dropped_bytes() >= 15u; })) << client->api().dropped_bytes();
  // A request that still gets its answer shows that the reader is back in step with the packets.
  EXPECT_EQ(client->get_ble_address(), (Bytes{0x01, 0x00, 0x00, 0xEE, 0xEE, 0xEE}));
}

TEST_F(DongleTest, UnpluggedDongleEndsTheWaitingProcedureWithAnError) {
  open_client();
  auto c = connect_sensor();
  discover(*c);
  sensor->on_read([&](std::uint16_t) { dongle.unplug(); });
  auto text = error_text([&] { c->read_by_handle(h.out_value, 30.0); });
  // Only the start of the text is compared, as the rest depends on how the system words the
  // failure. A result of 0 from rfind with position 0 means that the text begins with the prefix.
  EXPECT_EQ(text.rfind("BGAPI serial port failed: ", 0), 0u) << text;
  EXPECT_THROW(client->get_ble_address(), brivane_firmware_api::IoError);
}

// A command the virtual dongle does not model fails whoever sent it: an error result where the
// response has a result field, no answer where it has none; a log line names the command.
TEST(VirtualDongle, ACommandItDoesNotModelIsAnErrorNotASuccess) {
  // The handlers run on the API's reader thread while the test polls, so both fields are guarded
  // by the mutex. The recorder is declared before the API and therefore outlives it.
  struct Recorder : bgapi::BlueGigaCallbacks {
    std::mutex mutex;
    std::optional<std::uint16_t> save_result;
    bool defrag_answered = false;
    void ble_rsp_flash_ps_save(const bgapi::ble_rsp_flash_ps_save_t& m) override {
      std::lock_guard lock(mutex);
      save_result = m.result;
    }
    void ble_rsp_flash_ps_defrag(const bgapi::ble_rsp_flash_ps_defrag_t&) override {
      std::lock_guard lock(mutex);
      defrag_answered = true;
    }
  } recorder;
  LogCapture cap(brivane_firmware_api::LogLevel::error);
  sim::VirtualBled112 dongle;
  bgapi::BlueGigaAPI api(dongle.port(), &recorder, bgapi::BlueGigaAPI::DEFAULT_BAUD, 0.05);
  api.start_daemon();
  api.ble_cmd_flash_ps_defrag();
  api.ble_cmd_flash_ps_save(0x8000, Bytes{1, 2});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(recorder.mutex);
    return recorder.save_result.has_value();
  }));
  {
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(*recorder.save_result, 0x0184);
    EXPECT_EQ(bgapi::result_text(*recorder.save_result), "Command Not Recognized");
    // The dongle answers in order: had it answered the earlier command, that answer came first.
    EXPECT_FALSE(recorder.defrag_answered);
  }
  EXPECT_TRUE(cap.contains("Virtual dongle: command flash_ps_save is not modelled; answered with result 0x0184 "
                           "(Command Not Recognized)"));
  EXPECT_TRUE(cap.contains("Virtual dongle: command flash_ps_defrag is not modelled; not answered"));
  api.stop_daemon();
}

}  // namespace

namespace {

// A peripheral's hook runs on the dongle's own thread; closing or dropping the dongle from there
// (as a test's fake sensor does when its link goes) must neither join that thread nor free what it
// still runs on.
TEST(VirtualDongle, HookMayCloseOrDestroyTheDongleItRunsOn) {
  // The action gets the owning pointer by reference, so that it can destroy the dongle as well as
  // close it.
  struct Case {
    const char* what;
    std::function<void(std::unique_ptr<sim::VirtualBled112>&)> act;
  };
  const Case cases[] = {
      {"closed", [](std::unique_ptr<sim::VirtualBled112>& d) { d->close(); }},
      {"destroyed", [](std::unique_ptr<sim::VirtualBled112>& d) { d.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dongle = std::make_unique<sim::VirtualBled112>();
    auto peripheral = dongle->add_peripheral({.address = SENSOR_ADDRESS}, sim::GattDatabase{});
    dongle->connect_now(peripheral);
    ASSERT_TRUE(peripheral->is_connected());
    std::atomic<bool> done{false};
    // done is set only after the action has returned. A hook that waited for its own thread to end
    // would never get there, and the wait below would fail.
    peripheral->on_disconnect([&](std::uint16_t) {
      c.act(dongle);
      done = true;
    });
    peripheral->drop_link();
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    // The wait above comes first because the hook uses the same pointer from the dongle's thread.
    // After the "destroyed" case the pointer is already null and this does nothing; after "closed"
    // it frees the dongle.
    dongle.reset();
    // The dongle's thread has gone: the peripheral's calls answer without it.
    EXPECT_FALSE(peripheral->is_connected());
  }
}

}  // namespace
