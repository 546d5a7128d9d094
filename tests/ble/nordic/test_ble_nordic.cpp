// The Nordic dongle client against the simulated connectivity dongle (a module loaded like the
// real adapter, whose radio is a fleet of simulated sensors), and its loading and dongle-finding
// errors.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brivane_firmware_api/ble/nordic/ble_nordic.hpp"
#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"
#include "sim/nordic/nordic_sim_control.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace brivane_firmware_api;
using brivane_test::LogCapture;
using brivane_test::eventually;

// Upper case matters here: the scan test looks this text up exactly in ad_services(), while the
// filters it passes to the client are written in lower case.
const char* const SENSOR_SERVICE = "00004200-F366-40B2-AC37-70CCE0AA83B1";
// Tests subscribe to this characteristic and write to the next one; the two must resolve to
// different handles.
const char* const SENSOR_TO_HOST = "00004201-F366-40B2-AC37-70CCE0AA83B1";
const char* const HOST_TO_SENSOR = "00004202-F366-40B2-AC37-70CCE0AA83B1";
const char* const DONGLE_PORT = "/dev/ttyACM7";

// Opens the same file that sim_options() gives the client. Loading a file twice yields one module,
// so the control entry and the client's driver work on the same simulated dongle. The module is
// never unloaded, and its state therefore lasts from test to test until reset() is called.
sim::nordic::Control& control() {
  static sim::nordic::Control* control = [] {
    void* module = dlopen(SIM_NORDIC_DRIVER, RTLD_NOW | RTLD_LOCAL);
    // Throwing inside the initializer leaves the static unset, so the next call tries to load
    // again instead of returning a null control.
    if (!module) throw std::runtime_error(dlerror());
    auto entry = reinterpret_cast<sim::nordic::ControlFunction>(dlsym(module, sim::nordic::CONTROL_ENTRY_POINT));
    if (!entry) throw std::runtime_error("the simulated dongle has no control entry");
    return entry();
  }();
  return *control;
}

// The lister owns its copy of the list and returns the same ports however often it is called, so
// the caller's vector may go away.
SerialPortLister ports(std::vector<SerialPortInfo> list) {
  return [list] { return list; };
}

// The default list holds one port with the pair 0x1915/0xC00A, which the port tests expect to be
// taken as a flashed dongle. A test that needs another choice, or no dongle at all, passes its own
// list.
NordicClientOptions sim_options(std::vector<SerialPortInfo> list = {{DONGLE_PORT, 0x1915, 0xC00A}}) {
  return {.port_lister = ports(std::move(list)), .driver_file = SIM_NORDIC_DRIVER};
}

// Environment settings for one test; restored after it.
class ScopedEnv {
 public:
  // The old value is copied before the change because setenv or unsetenv may invalidate the
  // pointer getenv returned. An empty optional removes the variable, so a value from the
  // developer's own shell cannot reach the test.
  ScopedEnv(const char* name, std::optional<std::string> value) : _name(name) {
    if (const char* old = std::getenv(name)) _old = old;
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  // A variable that was not set before is removed again rather than left as an empty string, which
  // a reader of the environment could tell apart.
  ~ScopedEnv() { _old ? setenv(_name, _old->c_str(), 1) : unsetenv(_name); }

 private:
  // Not a copy: the name must outlive the object. The tests pass named constants.
  const char* _name;
  std::optional<std::string> _old;
};

// Resets the simulated dongle on both sides of a test, since its sensors, counters and planned
// failures are shared by the whole process. A test therefore starts with zero counters and can
// check absolute numbers.
class NordicSim : public ::testing::Test {
 protected:
  void SetUp() override { control().reset(); }
  void TearDown() override {
    // Covers tests that leave their client open, also after a failed assertion. The close comes
    // before the reset so that no open client keeps working on a dongle that has been cleared.
    if (client) client->close();
    control().reset();
  }

  // Makes a new client without starting it; tests that go straight to a scan or a connect rely on
  // the first use to start it. The fixture keeps just the latest client, so a test that makes
  // several closes the earlier ones itself.
  std::shared_ptr<NordicBleClient> make_client() {
    client = make_nordic_client(std::nullopt, sim_options());
    return client;
  }

  std::shared_ptr<NordicBleClient> client;
};

// ---- finding the dongle and loading the adapter ------------------------------------------------

TEST(NordicPort, TheFirstDongleWithConnectivityFirmwareIsChosenAndABootloaderAloneIsRefused) {
  // A case with an error compares the message alone and its port is not looked at; without an
  // error, an empty port means that no dongle is to be found.
  struct Case {
    const char* what;
    std::vector<SerialPortInfo> ports;
    std::optional<std::string> port;
    std::optional<std::string> error;
  };
  // In the second case the bootloader comes first in the list and is passed over, because a
  // flashed dongle follows it: the result is /dev/ttyACM1. The bootloader becomes an error when
  // nothing better is listed. Ports with other ids, or with none, are ignored without an error.
  const Case cases[] = {
      {"only a bootloader", {{"/dev/ttyACM0", 0x1915, 0x521F}}, std::nullopt,
       "the dongle on /dev/ttyACM0 is still in DFU bootloader mode and has no connectivity firmware; flash it first"},
      {"a bootloader, then a flashed dongle",
       {{"/dev/ttyACM0", 0x1915, 0x521F}, {"/dev/ttyUSB0", 0x2458, 0x0001}, {"/dev/ttyACM1", 0x1915, 0xC00A}},
       "/dev/ttyACM1", std::nullopt},
      {"no dongle of that maker", {{"/dev/ttyUSB0", 0x2458, 0x0001}, {"/dev/ttyS0", std::nullopt, std::nullopt}},
       std::nullopt, std::nullopt},
      {"no ports", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error) {
      try {
        find_connectivity_port(ports(c.ports));
        ADD_FAILURE() << "no error";
      } catch (const BleError& e) {
        EXPECT_EQ(std::string(e.what()), *c.error);
      }
    } else {
      EXPECT_EQ(find_connectivity_port(ports(c.ports)), c.port);
    }
  }
  // Ports that cannot be listed: no dongle to be found.
  EXPECT_EQ(find_connectivity_port([]() -> std::vector<SerialPortInfo> { throw IoError("no udev"); }), std::nullopt);
}

TEST_F(NordicSim, StartUsesTheFlashedDongleAndNamesTheBootloaderOrTheMissingDongle) {
  // Made outside the fixture's client member, so TearDown does not close it and the test has to.
  auto with_bootloader = make_nordic_client(
      std::nullopt, sim_options({{"/dev/ttyACM0", 0x1915, 0x521F}, {"/dev/ttyACM3", 0x1915, 0xC00A}}));
  with_bootloader->start();
  EXPECT_EQ(with_bootloader->serial_port(), "/dev/ttyACM3");
  with_bootloader->close();
  EXPECT_EQ(control().record().dongle_ports, std::vector<std::string>{"/dev/ttyACM3"});

  auto bootloader_only = make_nordic_client(std::nullopt, sim_options({{"/dev/ttyACM0", 0x1915, 0x521F}}));
  try {
    bootloader_only->start();
    ADD_FAILURE() << "started on a bootloader";
  } catch (const BleError& e) {
    EXPECT_NE(std::string(e.what()).find("the dongle on /dev/ttyACM0 is still in DFU bootloader mode"), std::string::npos);
  }
  auto none = make_nordic_client(std::nullopt, sim_options({}));
  try {
    none->start();
    ADD_FAILURE() << "started without a dongle";
  } catch (const BleError& e) {
    EXPECT_NE(std::string(e.what()).find("no nRF52 connectivity dongle found"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("give its serial port"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(bootloader_only->started());
  // Still the one port of the first client: both failed starts gave up before they reached the
  // dongle.
  EXPECT_EQ(control().record().dongle_ports.size(), 1u);
  // A port given explicitly needs no listing.
  auto given = make_nordic_client("/dev/ttyNRF", sim_options({}));
  // The same empty list made the client before this one fail, so success here comes from the given
  // port alone.
  given->start();
  EXPECT_EQ(given->serial_port(), "/dev/ttyNRF");
  given->close();
}

TEST(NordicLibrary, AnAdapterThatCannotBeUsedGivesABleErrorNamingTheFileTheSettingAndTheCause) {
  // The file comes from the client's option or from the environment setting, one of them per case;
  // looked_for is the path the message must quote in either situation.
  struct Case {
    const char* what;
    std::optional<std::string> file;     // the client's option
    std::optional<std::string> setting;  // TAVO_NORDIC_DRIVER
    std::string looked_for;
    std::string cause;
  };
  const Case cases[] = {
      {"no such file", "/nonexistent/libnordic.so", std::nullopt, "/nonexistent/libnordic.so",
       "cannot open shared object file"},
      {"the setting names a missing file", std::nullopt, "/nonexistent/from-setting.so", "/nonexistent/from-setting.so",
       "cannot open shared object file"},
      {"no entry point", DRIVER_WITHOUT_ENTRY, std::nullopt, DRIVER_WITHOUT_ENTRY, "tavo_nordic_driver_entry"},
      {"another interface version", DRIVER_OTHER_VERSION, std::nullopt, DRIVER_OTHER_VERSION,
       "it implements interface version " + std::to_string(nordic_driver::INTERFACE_VERSION + 998) +
           ", this program needs " + std::to_string(nordic_driver::INTERFACE_VERSION)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the client is made and restored at the end of each round. For the cases that use
    // the option it removes the variable, so the file can come from the option alone.
    ScopedEnv setting(NORDIC_DRIVER_SETTING, c.setting);
    // Each first use loads: start, device_from_address, lookup_char_value_handle.
    auto client = make_nordic_client("/dev/ttyACM0", {.port_lister = ports({}), .driver_file = c.file});
    // Both operations run on the same client. The failed load in start() must leave nothing half
    // loaded, so device_from_address fails with the same texts and not in some other way.
    for (int operation = 0; operation < 2; ++operation) {
      try {
        if (operation == 0) client->start();
        else client->device_from_address("C4:11:22:33:44:55");
        ADD_FAILURE() << "loaded";
      } catch (const BleError& e) {
        std::string text = e.what();
        EXPECT_NE(text.find("the Nordic back end needs the Nordic dongle BLE library and its driver"), std::string::npos)
            << text;
        EXPECT_NE(text.find("'" + c.looked_for + "'"), std::string::npos) << text;
        EXPECT_NE(text.find("TAVO_NORDIC_DRIVER"), std::string::npos) << text;
        // The cause is the loader's own text for a missing file, the name of the symbol that was
        // not found, or both version numbers when they differ.
        EXPECT_NE(text.find(c.cause), std::string::npos) << text;
      }
    }
    EXPECT_FALSE(client->started());
    EXPECT_THROW(client->dongle(), BleError);
  }
}

// A first scan or connect starts the client, but this accessor does not: it reports the missing
// start instead of opening a dongle as a side effect.
TEST(NordicLibrary, TheDongleAccessorFailsBeforeStart) {
  auto client = make_nordic_client();
  try {
    client->dongle();
    ADD_FAILURE() << "no error";
  } catch (const BleError& e) {
    EXPECT_STREQ(e.what(), "the nordic client has not been started");
  }
}

// ---- configuration ---------------------------------------------------------------------------

TEST_F(NordicSim, StartConfiguresTheDongleWithTheEventLengthOfTheEnvironment) {
  struct Case {
    std::optional<std::string> setting;
    int event_length;
  };
  // Without the setting the length is 6; the text "12" must reach the dongle as the number 12.
  for (const auto& c : {Case{std::nullopt, 6}, Case{"12", 12}}) {
    SCOPED_TRACE(c.setting.value_or("unset"));
    ScopedEnv setting(NORDIC_EVENT_LENGTH_SETTING, c.setting);
    // Has to exist before start(), which writes the line that is looked for below.
    LogCapture log(LogLevel::info);
    make_client()->start();
    auto record = control().record();
    EXPECT_EQ(record.event_length, c.event_length);
    EXPECT_EQ(record.vendor_uuid_count, 10);
    EXPECT_EQ(record.max_att_mtu, 247);
    // Minimum and maximum are equal, which leaves no range to choose the interval from. The value
    // 7.5 is exact in binary, so comparing with EXPECT_EQ is sound.
    EXPECT_EQ(record.min_interval_ms, 7.5);
    EXPECT_EQ(record.max_interval_ms, 7.5);
    EXPECT_EQ(record.supervision_timeout_ms, 5000);
    EXPECT_EQ(record.slave_latency, 0);
    EXPECT_EQ(record.opens, 1);
    EXPECT_TRUE(log.contains("nordic dongle open on /dev/ttyACM7, asking for 7.5 ms interval and " +
                             std::to_string(c.event_length) + " event length"));
    // Started once only.
    client->start();
    EXPECT_EQ(control().record().opens, 1);
    client->close();
    // A second close must do nothing: the dongle's count of closes stays at 1.
    client->close();
    EXPECT_EQ(control().record().closes, 1);
    // The next round again expects exactly one open, so the counters have to return to zero here.
    control().reset();
  }
  // Text that is not a number is refused; it does not fall back to the default of 6.
  ScopedEnv setting(NORDIC_EVENT_LENGTH_SETTING, "long");
  EXPECT_THROW(make_client()->start(), InvalidValue);
  EXPECT_FALSE(client->started());
}

// ---- addresses ---------------------------------------------------------------------------------

TEST_F(NordicSim, AnAddressTextBecomesAnAddressRecordOfTheRightTypeWithoutAScan) {
  struct Case {
    const char* text;
    std::optional<BleAddressType> given;
    nordic_driver::AddressType type;
  };
  // The first four cases cover the values of the two top bits of the first byte: C4 begins with 11
  // (random static), 4A with 01 (resolvable), 3f with 00 (non-resolvable). 8A begins with 10,
  // which stands for no random type, and is taken as public. The last case shows that a given type
  // wins over the bits.
  const Case cases[] = {
      {"C4:11:22:33:44:55", std::nullopt, nordic_driver::AddressType::RANDOM_STATIC},
      {"8A:11:22:33:44:55", std::nullopt, nordic_driver::AddressType::PUBLIC},
      {"4A:11:22:33:44:55", std::nullopt, nordic_driver::AddressType::RANDOM_PRIVATE_RESOLVABLE},
      {"3f:11:22:33:44:55", std::nullopt, nordic_driver::AddressType::RANDOM_PRIVATE_NON_RESOLVABLE},
      {"C4:11:22:33:44:55", BleAddressType::PUBLIC, nordic_driver::AddressType::PUBLIC},
  };
  make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // device_from_address returns the general device type; the cast is needed to reach peer(), the
    // address record that goes to the driver.
    auto device = std::dynamic_pointer_cast<NordicDevice>(client->device_from_address(c.text, c.given));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->peer().type, c.type);
    // Addresses come back in upper case. Only the case written with 3f differs from its input.
    EXPECT_EQ(device->address(), std::string(c.text).substr(0, 2) == "3f" ? "3F:11:22:33:44:55" : c.text);
    EXPECT_EQ(device->name(), std::nullopt);
    EXPECT_TRUE(device->ad_services().empty());
    // 23 is the smallest MTU Bluetooth LE allows and holds until a connection has agreed on a
    // larger one.
    EXPECT_EQ(device->mtu(), 23);
  }
  EXPECT_TRUE(control().record().scans.empty());
  // In order: too few bytes, a trailing character, too many bytes, a digit that is not
  // hexadecimal, and an empty text. The message must quote the input as it was given.
  for (const char* bad : {"C4:11:22:33:44", "C4:11:22:33:44:55P", "C4:11:22:33:44:55:66", "C4:11:22:33:4G:55", ""}) {
    SCOPED_TRACE(bad);
    try {
      client->device_from_address(bad);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), std::string("not a Bluetooth address: '") + bad + "'");
    }
  }
}

// ---- scanning ----------------------------------------------------------------------------------

TEST_F(NordicSim, AScanLastsItsWholeSecondsAndFiltersServicesIgnoringCase) {
  const std::string first = control().add_sensor({.address = "C4:7A:11:22:12:34"});
  const std::string second = control().add_sensor({.address = "C4:7A:11:22:56:78"});
  make_client();

  // The wanted address does not end the scan; the lower-case filter matches the upper-case service.
  auto result = client->scan_devices({.service_uuid = "00004200-f366-40b2-ac37-70cce0aa83b1",
                                      .device_address = "c4:7a:11:22:12:34",
                                      .timeout = 0.5});
  // devices holds what matches both service and address, here one sensor. service_only ignores the
  // address, so it also holds the second sensor, which shows that the scan went on after the
  // wanted one was seen.
  ASSERT_EQ(result.devices.size(), 1u);
  auto device = *result.devices.begin();
  EXPECT_EQ(device->address(), first);
  EXPECT_EQ(device->name(), "TAVO 12:34");
  EXPECT_TRUE(device->ad_services().count(SENSOR_SERVICE)) << device->str();
  std::set<std::string> found;
  for (const auto& d : result.service_only) found.insert(d->address());
  EXPECT_EQ(found, (std::set<std::string>{first, second}));

  auto other_service = client->scan_devices({.service_uuid = "180d", .timeout = 2.5});
  EXPECT_TRUE(other_service.devices.empty());
  EXPECT_TRUE(other_service.service_only.empty());

  auto scans = control().record().scans;
  ASSERT_EQ(scans.size(), 2u);
  // The dongle scans in whole seconds: 0.5 becomes 1, so a short time-out still scans, and 2.5
  // becomes 2. The wait for the end of the scan is the requested time plus 2 seconds: 0.5 gives
  // 2.5 and 2.5 gives 4.5.
  EXPECT_EQ(scans[0].duration_s, 1);
  EXPECT_DOUBLE_EQ(scans[0].wait_s, 2.5);
  EXPECT_EQ(scans[1].duration_s, 2);
  EXPECT_DOUBLE_EQ(scans[1].wait_s, 4.5);
  for (const auto& scan : scans) {
    EXPECT_EQ(scan.interval_ms, 200);
    EXPECT_EQ(scan.window_ms, 150);
  }
}

// ---- connections -------------------------------------------------------------------------------

TEST_F(NordicSim, ConnectMakesRetryCountPlusOneAttemptsAndAtLeastOne) {
  const std::string address = control().add_sensor({.address = "C4:7A:11:22:12:34"});
  struct Case {
    int retry_count;
    int failing;      // attempts that fail before the dongle would connect
    bool timing_out;  // they end without a connection instead of with an error
    std::size_t attempts;
    std::optional<std::string> error;
  };
  // The number of attempts is retry_count + 1, with negative counts taken as 0: 2 gives 3 attempts
  // and -5 gives 1. With two failures planned the third attempt connects; with five planned, the
  // error of the last attempt is reported.
  const Case cases[] = {
      {0, 1, false, 1, "could not connect to C4:7A:11:22:12:34: link refused"},
      {0, 1, true, 1, "could not connect to C4:7A:11:22:12:34: connection timed out"},
      {2, 2, false, 3, std::nullopt},
      {2, 5, false, 3, "could not connect to C4:7A:11:22:12:34: link refused"},
      {-5, 5, false, 1, "could not connect to C4:7A:11:22:12:34: link refused"},
  };
  make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "retry_count " << c.retry_count << ", failing " << c.failing);
    // The reset also removes the sensors, so the same address is added again before the failures
    // are planned.
    control().reset();
    control().add_sensor({.address = address});
    if (c.timing_out) control().time_out_connects(c.failing);
    else control().fail_connects(c.failing, "link refused");
    // The client is shared by all cases. Closing it makes the next connect start it afresh; in the
    // first round it has not been started yet, and the close must be harmless.
    client->close();
    auto device = client->device_from_address(address);
    try {
      device->connect(3, c.retry_count);
      EXPECT_FALSE(c.error) << "connected";
    } catch (const BleConnectError& e) {
      // If a case expects success, value_or supplies a text that cannot match, so the failure
      // prints the real error.
      EXPECT_EQ(std::string(e.what()), c.error.value_or("connected"));
    }
    auto record = control().record();
    ASSERT_EQ(record.connects.size(), c.attempts);
    for (const auto& attempt : record.connects) {
      EXPECT_EQ(attempt.address, address);
      EXPECT_EQ(attempt.address_type, static_cast<int>(nordic_driver::AddressType::RANDOM_STATIC));
      EXPECT_EQ(attempt.preferred_mtu, 247);
      EXPECT_EQ(attempt.timeout_s, 3);
    }
    EXPECT_EQ(device->is_connected(), !c.error);
    // The MTU exchange follows a successful attempt, so it appears once even when two attempts
    // failed before it.
    if (!c.error) {
      EXPECT_EQ(record.mtu_exchanges, std::vector<int>{247});
      EXPECT_EQ(device->mtu(), 247);
    }
    // Also runs after a failed connect, where there is no link to end. In both situations the MTU
    // is back at the minimum of 23.
    device->disconnect();
    EXPECT_FALSE(device->is_connected());
    EXPECT_EQ(device->mtu(), 23);
  }
  // A callback for the disconnect and bonding are not offered by this back end; both are refused
  // with an error rather than silently ignored.
  EXPECT_THROW(client->device_from_address(address)->connect(3, 0, [](BleDevice&) {}), NotSupportedError);
  EXPECT_THROW(client->device_from_address(address)->create_bond(), NotSupportedError);
}

TEST_F(NordicSim, TheMtuIsWhatTheExchangeAgreedOn) {
  const std::string address = control().add_sensor({});
  // Must be set before the connect, which does the exchange. The client asks for 247 and has to
  // use the smaller answer, 185.
  control().set_peer_mtu(185);
  auto device = make_client()->device_from_address(address);
  device->connect(3, 0);
  EXPECT_EQ(device->mtu(), 185);
  device->disconnect();
}

TEST_F(NordicSim, HandlersAreSignalledOnceAtDisconnectAndNeverAfter) {
  const std::string address = control().add_sensor({});
  auto device = make_client()->device_from_address(address);

  // Without a connection.
  for (auto operation : {0, 1, 2}) {
    try {
      if (operation == 0) device->discover_all();
      if (operation == 1) device->lookup_char_value_handle(SENSOR_TO_HOST);
      // No handle can have been looked up yet, so 0 is passed; the missing connection must be
      // reported before the handle matters.
      if (operation == 2) device->write_no_response(0, Bytes{0x01});
      ADD_FAILURE() << "operation " << operation << " without a connection";
    } catch (const BleConnectError& e) {
      EXPECT_EQ(std::string(e.what()), "not connected to " + address);
    }
  }

  device->connect(3, 0);
  device->discover_all();
  auto out = device->lookup_char_value_handle(SENSOR_TO_HOST);
  // A service filter in either case finds the characteristic, and one the database lacks falls
  // back to the whole database.
  EXPECT_EQ(device->lookup_char_value_handle(SENSOR_TO_HOST, "00004200-f366-40b2-ac37-70cce0aa83b1"), out);
  EXPECT_EQ(device->lookup_char_value_handle(SENSOR_TO_HOST, "1809"), out);
  EXPECT_NE(device->lookup_char_value_handle(HOST_TO_SENSOR), out);
  try {
    device->lookup_char_value_handle("2a37");
    ADD_FAILURE() << "found";
  } catch (const LookupError&) {
    ADD_FAILURE() << "a lookup error would make the byte stream reconnect";
  } catch (const BleError& e) {
    EXPECT_STREQ(e.what(), "characteristic 2a37 not found (was discover_all() called?)");
  }

  // The simulated sensor starts its own link on the connection, and on a slow machine its packets
  // (8 bytes and more) come while a handler is registered: only the test's short values and the
  // end signal are the handlers' record here.
  std::vector<std::optional<Bytes>> removed, kept;
  std::mutex mutex;
  auto record = [&](std::vector<std::optional<Bytes>>& into) {
    // The handler refers to the caller's vector and to the mutex, so both must live as long as the
    // subscription.
    return [&into, &mutex](const std::optional<Bytes>& v) {
      // An empty value is the end signal. It is tested first and so passes the size filter and is
      // recorded.
      if (v && v->size() > 2) return;  // the sensor's own traffic
      std::lock_guard l(mutex);
      into.push_back(v);
    };
  };
  device->subscribe(out, record(removed), true);
  device->subscribe(out, nullptr);  // unregistered: no signal at disconnect
  device->subscribe(out, record(kept), true);
  // Three calls, but the one with a null handler counts as an unsubscribe: two subscribes and one
  // unsubscribe.
  EXPECT_EQ(control().record().subscribes, 2);
  EXPECT_EQ(control().record().unsubscribes, 1);

  // A notification under way reaches the registered handler only.
  EXPECT_EQ(control().deliver_late_notification({0x01, 0x02}), 1u);
  {
    std::lock_guard l(mutex);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], (Bytes{0x01, 0x02}));
    EXPECT_TRUE(removed.empty());
  }

  device->disconnect();
  // The simulated dongle still hands over one notification after the disconnect, as a late radio
  // event would. The client has to drop it: kept ends as the bytes 01 02 followed by one end
  // signal, without the 03.
  EXPECT_EQ(control().deliver_late_notification({0x03}), 1u);
  device->disconnect();
  // Taken after the disconnects, since the end signal locks the same mutex in the handler; holding
  // it earlier would block the disconnect.
  std::lock_guard l(mutex);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1], std::nullopt);
  EXPECT_TRUE(removed.empty());
}

// ---- failures that must be reported -------------------------------------------------------------

TEST_F(NordicSim, AFailedStartClosesTheDongleWhateverWasThrown) {
  struct Case {
    const char* what;
    bool foreign;
    std::string message;
  };
  const Case cases[] = {
      {"a standard error", false, "opening the nordic dongle on /dev/ttyACM7 failed: the port is busy"},
      {"an object of no error class", true, "opening the nordic dongle on /dev/ttyACM7 failed: unknown: <no detail available>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    control().reset();
    // Plans a single failure, so the second start on the same client can succeed. The foreign kind
    // throws something that is no standard exception and has no text to report.
    control().fail_opens(1, c.foreign);
    try {
      make_client()->start();
      ADD_FAILURE() << "started";
    } catch (const BleError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(client->started());
    EXPECT_EQ(control().record().opens, 1);
    // The failed open counts as an open and is matched by one close; without it the port would
    // stay taken.
    EXPECT_EQ(control().record().closes, 1);
    // The port was given back: the next start opens it.
    client->start();
    EXPECT_EQ(control().record().opens, 2);
    client->close();
  }
}

TEST_F(NordicSim, OperationsThatDoNotFinishInTheirWaitRaiseATimeOutNamingThem) {
  const std::string address = control().add_sensor({});
  auto device = make_client()->device_from_address(address);
  device->connect(3, 0);
  device->discover_all();
  // The handles are looked up while operations still finish, because the lookup depends on the
  // discovery before it.
  const BleHandle out = device->lookup_char_value_handle(SENSOR_TO_HOST);
  const BleHandle in = device->lookup_char_value_handle(HOST_TO_SENSOR);
  std::vector<std::optional<Bytes>> signalled;
  std::mutex mutex;
  struct Case {
    const char* what;
    std::function<void()> operation;
    std::string message;
  };
  // The operations are stored as functions so that they run after the time-outs are switched on.
  // Discovery reports the 2.5 s passed by its caller; the other three report a wait of 5 s.
  const Case cases[] = {
      {"discovery", [&] { device->discover_all(2.5); },
       "the discovery of the services of " + address + " did not finish within 2.5 s"},
      {"read", [&] { device->read(out); },
       "the read of handle " + std::to_string(out) + " of " + address + " did not answer within 5 s"},
      {"write with response", [&] { device->write(in, Bytes{0x01}); },
       "the write with response to handle " + std::to_string(in) + " of " + address + " was not confirmed within 5 s"},
      {"subscription",
       [&] {
         // Were this handler left registered after the time-out, the disconnect at the end would
         // add an end signal to the vector.
         device->subscribe(out, [&](const std::optional<Bytes>& v) { std::lock_guard l(mutex); signalled.push_back(v); },
                           true);
       },
       "the subscription to handle " + std::to_string(out) + " of " + address + " did not finish within 5 s"},
  };
  control().time_out_operations(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.operation();
      ADD_FAILURE() << "no time-out raised";
    } catch (const BleTimeoutError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  control().time_out_operations(false);
  // The subscription that did not come about has no handler left to signal.
  device->disconnect();
  std::lock_guard l(mutex);
  EXPECT_TRUE(signalled.empty());
}

TEST_F(NordicSim, ALinkLostOnItsOwnSignalsEverySubscriberOnce) {
  const std::string address = control().add_sensor({});
  auto device = make_client()->device_from_address(address);
  device->connect(3, 0);
  device->discover_all();
  const BleHandle out = device->lookup_char_value_handle(SENSOR_TO_HOST);
  std::vector<std::optional<Bytes>> signalled;
  std::mutex mutex;
  device->subscribe(out, [&](const std::optional<Bytes>& v) { std::lock_guard l(mutex); signalled.push_back(v); }, true);
  control().drop_link(address);
  // The lost link is reported from outside the test's own calls, so the signal is polled for. The
  // lock is released between the tries to let the handler in.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mutex);
    return !signalled.empty();
  }));
  // By the time a subscriber hears of the end, the device must already count as disconnected.
  EXPECT_FALSE(device->is_connected());
  device->disconnect();  // finds nothing left to signal
  std::lock_guard l(mutex);
  // Exactly one end signal: neither the explicit disconnect nor the lost link adds a second.
  EXPECT_EQ(signalled, (std::vector<std::optional<Bytes>>{std::nullopt}));
}

TEST_F(NordicSim, ALostLinkEndsTheByteStreamSoARequestFailsAtOnce) {
  const std::string address = control().add_sensor({});
  make_client();
  RestClientOptions options;
  options.request_timeout = 3600;  // only the link's end can end the request within the test
  auto rest = ble_device(client, false, address, 3, 3, std::nullopt, DEFAULT_CLIENT_KIND, options);
  RestClient::Scope scope(*rest);
  auto battery = rest->read("/battery");
  battery->wait(false);
  // Shows that the link carried a request before it is dropped, so the later failure can be put
  // down to the drop.
  ASSERT_EQ(battery->status_code(), STATUS_CODE_OK) << battery->status_message();
  control().drop_link(address);
  auto after = rest->read("/battery");
  auto waited = std::async(std::launch::async, [&] { after->wait(false); });
  // 60 seconds are far below the request's own 3600, so a request that has ended by then was ended
  // by the lost link and not by its time-out.
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(after->status_code(), STATUS_CODE_OK);
}

// ---- end to end --------------------------------------------------------------------------------

TEST_F(NordicSim, ARestRequestReachesASimulatedSensorThroughTheDongle) {
  const std::string address = control().add_sensor({});
  control().add_sensor({});
  make_client();
  RestClientOptions options;
  options.request_timeout = 20;
  auto rest = ble_device(client, false, address, 3, 3, std::nullopt, DEFAULT_CLIENT_KIND, options);
  {
    // Leaving this scope ends the channel, and the record is read afterwards; that is why it
    // already contains the unsubscribe.
    RestClient::Scope scope(*rest);
    auto battery = rest->read("/battery");
    battery->wait(false);
    ASSERT_EQ(battery->status_code(), STATUS_CODE_OK) << battery->status_message();
    EXPECT_EQ(battery->response(), (Json{{"v", 3950}, {"p", 87}}));
  }
  auto record = control().record();
  // Two sensors are in range, but the address picks one, so there is a single connection.
  EXPECT_EQ(record.connects.size(), 1u);
  EXPECT_EQ(record.mtu_exchanges, std::vector<int>{247});
  // Writes went out in MTU-sized pieces, not the 20 bytes of the minimum MTU.
  EXPECT_GT(record.largest_write_without_response, 20u);
  // A write without response spends 3 bytes of the MTU on its header: 247 leaves 244 for data, and
  // the minimum of 23 would leave 20.
  EXPECT_LE(record.largest_write_without_response, 244u);
  EXPECT_EQ(record.unsubscribes, 1);
  // The shared client stays open for the next job.
  EXPECT_TRUE(client->started());
}

}  // namespace
