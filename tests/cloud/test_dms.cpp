// The device-management-server client against the fake server over https: the request body, the
// error tree and its texts, the update cycle on an injected clock, answers of the wrong kind, and
// where the token may and may not go.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "brivane_firmware_api/cloud/dms.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "sim/http/certificate.hpp"
#include "sim/http/fake_dms.hpp"
#include "tests/support/log_capture.hpp"

using namespace brivane_firmware_api;
namespace fs = std::filesystem;

namespace {

// Tests the update-server client at two levels: request bodies, error mapping and version
// comparison run without a server, while the fixture's tests talk to a fake server over https. The
// fixture loads channels, firmware and one device, and its client options replace waiting with a
// clock that jumps. A download goes through request, firmware info, start, polling, file fetch and
// cleanup, and the tests alter single steps of that path through injected faults. The last test
// uses the real log file instead of the fixture. The token is searched for in logs and error texts
// throughout.
const std::string TOKEN = "Zq81mXv3Lp0Rt7Ws2Yk5Nd9Hc4Bf6Gj1Ea8Ux3Io";

// A clock that moves only when the client sleeps.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  // Each wait in the order it was asked for, so a test can check both the number and the length of
  // the polls.
  std::vector<std::chrono::milliseconds> sleeps;
};

// Each test gets its own server, certificate and clock. Faults and recorded requests therefore
// never carry over between tests, but within a test they stay until they are replaced or cleared.
class DmsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dms.add_channel("stable", "Stable");
    dms.add_channel("beta", "Beta channel");
    dms.add_firmware({"fw-1", "stable", "0.4.2"});
    dms.add_firmware({"fw-2", "stable", "0.9.9"});
    dms.add_firmware({"fw-3", "stable", "0.10.0"});
    // The final true marks a draft. It is the highest version here, yet a query gets it only when
    // it allows drafts, so the usual newest version is 0.10.0.
    dms.add_firmware({"fw-4", "stable", "0.11.0", true});
    dms.add_device({"dev-77", "TAVO-SIM-0001", "TAVO-2",
                    {{"rkey", "r-1"}, {"algorithm", {{"S0", 1.5}, {"S1", 2.5}, {"T0offset", 0.1}, {"T1offset", 0.2}}}}});
    dms.start();
  }

  DmsOptions options() {
    DmsOptions o;
    // The fake server presents a test certificate, so the client has to be given the matching
    // authority file to accept it.
    o.http.ca_bundle = cert.ca_file().string();
    o.http.total_timeout = std::chrono::seconds(20);
    // Both functions work on the fixture's clock, so a client made from these options must not
    // outlive the fixture. If only the sleep were replaced, time would stand almost still and the
    // 60 s limit would not be reached by polling.
    o.now = [this] { return clock.t; };
    o.sleep = [this](std::chrono::milliseconds d) {
      clock.sleeps.push_back(d);
      clock.t += d;
    };
    return o;
  }
  // Each call builds a new client with the same server and clock, and the default token is the one
  // the server was created with.
  DeviceManagementServerApi api(const std::string& token = TOKEN) {
    return DeviceManagementServerApi(token, dms.base_url(), options());
  }
  // The default version 0.4.2 is older than 0.10.0, so a plain query leads to an update. Passing
  // "0.10.0" gives the up-to-date case.
  static FirmwareImageQuery query(const std::string& current = "0.4.2") {
    FirmwareImageQuery q;
    q.model = "TAVO-2";
    q.delivery_method = "ble-dfu";
    q.device_id = "TAVO-SIM-0001";
    q.current_channel = "stable";
    q.current_firmware_hash = "ab12";
    q.current_firmware_version = current;
    q.procedure_parameters = Json{{"key_id", "k-1"}, {"device_id", "TAVO-SIM-0001"}};
    return q;
  }
  std::vector<std::string> api_paths() {
    std::vector<std::string> out;
    // The prefix is cut by its length without being compared, so this suits only requests below
    // that path.
    for (const auto& r : dms.api_requests()) out.push_back(r.method + " " + r.path.substr(std::string("/api/v1/").size()));
    return out;
  }

  // Members are built in this order and destroyed in reverse. The server holds a pointer to the
  // certificate, so the certificate must stay declared before it.
  sim::TestCertificate cert;
  sim::FakeDms dms{&cert, TOKEN};
  FakeClock clock;
};

// The bodies are compared as text, so the order of keys counts as well as their values. A null
// channel is still sent as null, while optional fields that were not set do not appear.
TEST(DmsBody, UpdateRequestKeysInTheServersOrder) {
  FirmwareImageQuery q;
  q.model = "TAVO-2";
  q.delivery_method = "ble-dfu";
  q.device_id = "D1";
  q.current_channel = nullptr;
  q.current_firmware_hash = "h";
  q.current_firmware_version = "0.4.2";
  EXPECT_EQ(DeviceManagementServerApi::update_request_body(q).dump(),
            R"({"model":"TAVO-2","delivery_method":"ble-dfu","delivery_procedure_tid":"encrypted","device_id":"D1",)"
            R"("current_channel":null,"current_firmware_hash":"h","current_firmware_version":"0.4.2"})");

  q.target_channel_tid = "beta";
  // An empty target version is left out of the body, as if it had not been set.
  q.target_version = "";
  q.procedure_parameters = Json{{"key_id", "k"}};
  // False is different from unset: once given a value, the key is sent even when the value is
  // false.
  q.allow_draft_firmware = false;
  EXPECT_EQ(DeviceManagementServerApi::update_request_body(q).dump(),
            R"({"model":"TAVO-2","delivery_method":"ble-dfu","delivery_procedure_tid":"encrypted","device_id":"D1",)"
            R"("current_channel":null,"current_firmware_hash":"h","current_firmware_version":"0.4.2",)"
            R"("target_channel_tid":"beta","parameters":{"key_id":"k"},"allow_draft_firmware":false})");

  // This body names the version target_firmware_version and puts the channel second, so the two
  // builders cannot share one key list.
  FirmwareImageRequest r;
  r.model = "TAVO-2";
  r.delivery_method = "ble-dfu";
  r.channel_tid = "stable";
  r.target_version = "1.0";
  EXPECT_EQ(DeviceManagementServerApi::image_request_body(r).dump(),
            R"({"model":"TAVO-2","target_channel_tid":"stable","delivery_method":"ble-dfu",)"
            R"("delivery_procedure_tid":"encrypted","target_firmware_version":"1.0"})");
}

TEST(DmsErrors, StatusesMapToTheTreeWithTheirTexts) {
  // No server is running here. raise_status works on a finished response alone, and the base
  // address only serves to shorten the URL in the texts.
  DeviceManagementServerApi api("", "https://dms.example.test/api/v1/");
  auto response = [](long status, const char* reason, std::string body) {
    http::Response r;
    r.status = status;
    r.reason = reason;
    // The query part is there to show that the error text drops it, while the error's url() keeps
    // it.
    r.url = "https://dms.example.test/api/v1/firmware-update/request?x=1";
    r.body = std::move(body);
    return r;
  };
  // Each row pairs an answer with the expected error. JSON objects and arrays are appended with an
  // indent of two and sorted keys, a JSON string appears without its quotes, and a body that is
  // not JSON is left out. 401 has no type of its own and ends as ApiValidationError.
  struct Case {
    long status;
    const char* reason;
    std::string body;
    std::string kind;  // "" = no error
    std::string text;
  } cases[] = {
      {403, "Forbidden", "", "ApiPermissionDenied", "403 Client Error: Forbidden for url: firmware-update/request"},
      {403, "Forbidden", R"({"detail": "x"})", "ApiPermissionDenied",
       "403 Client Error: Forbidden for url: firmware-update/request: {\n  \"detail\": \"x\"\n}"},
      {404, "Not Found", "<html>", "ApiNotFound", "404 Client Error: Not Found for url: firmware-update/request"},
      {409, "Conflict", R"(["a", 1])", "ApiResourceConflict",
       "409 Client Error: Conflict for url: firmware-update/request: [\n  \"a\",\n  1\n]"},
      {422, "Unprocessable Entity", R"({"b": 1, "a": 2})", "ApiValidationError",
       "422 Client Error: Unprocessable Entity for url: firmware-update/request: {\n  \"a\": 2,\n  \"b\": 1\n}"},
      {401, "Unauthorized", R"("no")", "ApiValidationError", "401 Client Error: Unauthorized for url: firmware-update/request: no"},
      {503, "Service Unavailable", "", "ApiInternalError",
       "503 Server Error: Service Unavailable for url: firmware-update/request"},
      {302, "Found", "", "", ""},
      {600, "Odd", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Stays empty when nothing is thrown, which is what the rows for 302 and 600 expect.
    std::string kind;
    try {
      api.raise_status(response(c.status, c.reason, c.body));
    } catch (const ApiPermissionDenied& e) {
      kind = "ApiPermissionDenied";
      EXPECT_EQ(std::string(e.what()), c.text);
    } catch (const ApiNotFound& e) {
      kind = "ApiNotFound";
      EXPECT_EQ(std::string(e.what()), c.text);
    } catch (const ApiResourceConflict& e) {
      kind = "ApiResourceConflict";
      EXPECT_EQ(std::string(e.what()), c.text);
    } catch (const ApiValidationError& e) {
      kind = "ApiValidationError";
      EXPECT_EQ(std::string(e.what()), c.text);
    } catch (const ApiInternalError& e) {
      kind = "ApiInternalError";
      EXPECT_EQ(std::string(e.what()), c.text);
      // The fixed number is enough, because 503 is the only row that reaches this handler.
      EXPECT_EQ(e.status_code(), 503);
      EXPECT_EQ(e.url(), "https://dms.example.test/api/v1/firmware-update/request?x=1");
    }
    EXPECT_EQ(kind, c.kind);
  }
  // The flag decides whether the query is removed. An address outside the base keeps its scheme
  // and host, so only the query goes.
  EXPECT_EQ(api.strip_base_url("https://dms.example.test/api/v1/device/find?device_id=1", false), "device/find?device_id=1");
  EXPECT_EQ(api.strip_base_url("https://other.test/x?y", true), "https://other.test/x");
}

// Missing parts count as zero, so 1.0 equals 1.0.0. A leading v and leading zeros do not matter:
// 010.0 is ten and beats 9.0. A suffix makes a version newer here, so 1.0.0rc1 ranks above 1.0.0.
TEST(DmsVersions, CompareNumerically) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"0.10.0", "0.9.9", 1}, {"0.4.2", "0.4.2", 0}, {"1.0", "1.0.0", 0},    {"1.2.3", "1.2.10", -1},
               {"v2.0.0", "1.9.9", 1},  {"010.0", "9.0", 1},    {"1.0.0rc1", "1.0.0", 1}, {"1.0.0", "1.0.1", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so each row also tests the opposite direction,
    // and 0 stays 0.
    EXPECT_EQ(compare_versions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

TEST_F(DmsTest, TheWholeCycleBringsTheSensorsImageAndTheTokenStaysAtHome) {
  // Must exist before the client runs, or the messages checked at the end would be missed.
  brivane_test::LogCapture logs;
  auto client = api();
  Json info;
  FirmwareImageQuery q = query();
  // The callback writes into a local by reference, so info has to live until the download returns.
  q.new_firmware_info_cb = [&](const Json& i) { info = i; };
  std::optional<Bytes> image = client.download_update_firmware_image(q);

  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(*image, sim::FakeDms::image_for("TAVO-SIM-0001", "0.10.0"));  // 0.10.0 is newer than 0.9.9
  EXPECT_EQ(info["version"], "0.10.0");
  EXPECT_EQ(api_paths(), (std::vector<std::string>{"POST firmware-update/request", "GET firmware/fw-3/",
                                                   "POST firmware-update/upd-1/start", "GET firmware-update/upd-1/",
                                                   "POST firmware-update/upd-1/cleanup"}));
  // One wait and one status request: the client sleeps five seconds first and asks afterwards, and
  // the generation is finished by the first poll.
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)});
  Json sent = Json::parse(dms.api_requests().at(0).body);
  // The query's procedure_parameters travel under the shorter key parameters, with their content
  // unchanged.
  EXPECT_EQ(sent["parameters"], (Json{{"key_id", "k-1"}, {"device_id", "TAVO-SIM-0001"}}));
  for (const auto& r : dms.api_requests()) EXPECT_EQ(r.header("Authorization"), "Token " + TOKEN) << r.path;
  // The image lives on another origin: it is fetched without the token.
  ASSERT_EQ(dms.file_requests().size(), 1u);
  EXPECT_FALSE(dms.file_requests()[0].header("Authorization").has_value());

  EXPECT_TRUE(logs.contains("Generating Firmware Image (0.10.0) ..."));
  EXPECT_TRUE(logs.contains("Downloading Firmware Update ..."));
  // The logged size is in units of 1024 bytes with one decimal, so 1536 bytes would read 1.5k.
  EXPECT_TRUE(logs.contains(fmt::format("Downloaded {:.1f}k.", image->size() / 1024.0)));
  for (const auto& line : logs.messages()) EXPECT_EQ(line.find(TOKEN), std::string::npos) << line;
}

TEST_F(DmsTest, UpToDateAndChosenVersions) {
  auto client = api();
  // The sensor already has the newest version that is not a draft, so the result is empty and the
  // cycle ends after its first request.
  EXPECT_FALSE(client.download_update_firmware_image(query("0.10.0")).has_value());
  EXPECT_EQ(api_paths(), std::vector<std::string>{"POST firmware-update/request"});  // nothing further

  dms.api_server().clear_requests();
  FirmwareImageQuery q = query("0.10.0");
  q.allow_draft_firmware = true;
  auto draft = client.download_update_firmware_image(q);
  ASSERT_TRUE(draft.has_value());
  EXPECT_EQ(*draft, sim::FakeDms::image_for("TAVO-SIM-0001", "0.11.0"));

  q = query("0.10.0");
  // A named version wins over the search for the newest, even when it is older than the installed
  // one: 0.10.0 goes back to 0.9.9.
  q.target_version = "0.9.9";
  auto older = client.download_update_firmware_image(q);
  ASSERT_TRUE(older.has_value());
  EXPECT_EQ(*older, sim::FakeDms::image_for("TAVO-SIM-0001", "0.9.9"));
}

TEST_F(DmsTest, PollsEveryFiveSecondsUntilFinishedOrSixtySeconds) {
  sim::FakeDmsFaults slow_generation;
  slow_generation.generation_polls = 2;  // finished 10 s after the start
  dms.set_faults(slow_generation);
  auto client = api();
  ASSERT_TRUE(client.download_update_firmware_image(query()).has_value());
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5), std::chrono::seconds(5)}));

  sim::FakeDmsFaults never;
  never.never_finish = true;
  dms.set_faults(never);
  // Clears the two waits of the first run so the count below covers only this one. The clock
  // itself is not set back, so the limit has to be measured from the start of each operation.
  clock.sleeps.clear();
  try {
    client.download_update_firmware_image(query());
    FAIL() << "a generation that never finishes must time out";
  } catch (const DmsTimeoutError& e) {
    EXPECT_STREQ(e.what(), "Get firmware update Operation timed out after 60 seconds.");
  }
  // Twelve waits make 12 x 5 = 60 s, which is not yet over the limit; the thirteenth makes 65 s
  // and ends the loop.
  EXPECT_EQ(clock.sleeps.size(), 13u);  // the 13th poll is the first one seen after more than 60 s
}

TEST_F(DmsTest, BadAnswersEndInClearErrors) {
  struct Case {
    const char* name;
    sim::FakeDmsFaults faults;
    std::string kind;
    std::string text;  // a part of the error text
    // Short only where the server stalls: the other cases' answers must never race a time-out.
    std::chrono::milliseconds total_timeout = std::chrono::seconds(20);
  };
  // Starts from default faults and applies one change, so each row names only what differs from a
  // healthy server.
  auto faults = [](auto change) {
    sim::FakeDmsFaults f;
    change(f);
    return f;
  };
  // A row without a path pattern spoils answers from the first request on, while a pattern aims
  // the fault at one step. The same HTML answer gives ApiResponseError at the first request but
  // DmsRequestError during polling, so both rows are needed.
  std::vector<Case> cases = {
      {"refused token", faults([](auto& f) { f.refuse_token = true; }), "ApiPermissionDenied",
       "403 Client Error: Forbidden for url: firmware-update/request: {\n  \"detail\": \"You do not have"},
      {"422", faults([](auto& f) { f.fail_path = "firmware-update/request"; f.fail_status = 422; f.fail_body = {{"model", {"unknown"}}}; }),
       "ApiValidationError", "422 Client Error: Unprocessable Entity for url: firmware-update/request"},
      {"503 on start", faults([](auto& f) { f.fail_path = ".*/start"; f.fail_status = 503; }), "ApiInternalError",
       "503 Server Error: Service Unavailable for url: firmware-update/upd-"},
      {"html", faults([](auto& f) { f.html = true; }), "ApiResponseError", "text/html instead of JSON"},
      {"wrong shape", faults([](auto& f) { f.wrong_shape = true; }), "ApiResponseError", "has no \"state\""},
      {"firmware info without version", faults([](auto& f) { f.fault_path = "firmware/.*"; f.wrong_shape = true; }),
       "ApiResponseError", "no \"version\""},
      {"html poll", faults([](auto& f) { f.fault_path = "firmware-update/[^/]+/"; f.html = true; }), "DmsRequestError",
       "An error occurred during the get firmware update request"},
      {"poll error status", faults([](auto& f) { f.fail_path = "firmware-update/[^/]+/"; f.fail_status = 500; }),
       "ApiInternalError", "500 Server Error: Internal Server Error for url: firmware-update/upd-"},
      {"slow poll", faults([](auto& f) { f.fault_path = "firmware-update/[^/]+/"; f.delay = std::chrono::seconds(20); }),
       "DmsTimeoutError", "Get firmware update Request timed out while waiting for a server response.",
       std::chrono::seconds(2)},
      {"generation failed", faults([](auto& f) { f.final_state = "failed"; f.failure_reason = {{"error", "no key"}}; }),
       "DeviceManagementError", "Update processing failed on the server."},
      {"redirected download", faults([](auto& f) { f.redirect_downloads = true; }), "ApiResponseError",
       "Unexpected answer 302 Found"},
      {"empty image", faults([](auto& f) { f.empty_image = true; }), "ApiResponseError", "empty firmware image"},
      {"link that is no URL", faults([](auto& f) { f.download_link_override = "file:///etc/passwd"; }),
       "ApiResponseError", "not an http(s) address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dms.set_faults(c.faults);
    // The time-out is fixed when a client is built, so each row needs options and a client of its
    // own.
    DmsOptions o = options();
    o.http.total_timeout = c.total_timeout;
    DeviceManagementServerApi client(TOKEN, dms.base_url(), o);
    // If no error comes, both strings stay empty and the comparison of kinds fails, so a fault
    // that goes unnoticed cannot pass.
    std::string kind, text;
    // Handlers are tried from top to bottom. A base type placed above a type derived from it would
    // catch both and report the wrong kind.
    try {
      client.download_update_firmware_image(query());
    } catch (const ApiPermissionDenied& e) {
      kind = "ApiPermissionDenied", text = e.what();
    } catch (const ApiValidationError& e) {
      kind = "ApiValidationError", text = e.what();
    } catch (const ApiInternalError& e) {
      kind = "ApiInternalError", text = e.what();
    } catch (const ApiResponseError& e) {
      kind = "ApiResponseError", text = e.what();
    } catch (const DeviceManagementError& e) {
      kind = "DeviceManagementError", text = e.what();
    } catch (const DmsRequestError& e) {
      kind = "DmsRequestError", text = e.what();
      // The polling error wraps another one, and its cause must not be lost.
      EXPECT_FALSE(e.cause().empty());
    } catch (const DmsTimeoutError& e) {
      kind = "DmsTimeoutError", text = e.what();
    }
    EXPECT_EQ(kind, c.kind);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(text.find(TOKEN), std::string::npos);
  }
  // A server that never answers at all: the client's own time-out ends the wait.
  sim::FakeDmsFaults stall;
  stall.delay = std::chrono::seconds(20);
  dms.set_faults(stall);
  DmsOptions o = options();
  // 300 ms against a delay of 20 s leaves no doubt which side gives up first. Outside the polling
  // step the plain HttpTimeout comes through, not DmsTimeoutError.
  o.http.total_timeout = std::chrono::milliseconds(300);
  EXPECT_THROW(DeviceManagementServerApi(TOKEN, dms.base_url(), o).channel_list(), http::HttpTimeout);
}

TEST_F(DmsTest, TheTokenTravelsOnlyWhereItBelongs) {
  // Never in clear to another host; plain http only to this machine.
  EXPECT_THROW(DeviceManagementServerApi(TOKEN, "http://dms.example.test/api/v1/"), std::invalid_argument);
  // With an empty token there is nothing to protect, so plain http to another host is accepted.
  EXPECT_NO_THROW(DeviceManagementServerApi("", "http://dms.example.test/api/v1/"));
  EXPECT_NO_THROW(DeviceManagementServerApi(TOKEN, "http://127.0.0.1:1/api/v1/"));
  EXPECT_THROW(DeviceManagementServerApi(TOKEN, ""), std::invalid_argument);

  // A download link on the API's own origin carries it; one elsewhere never does.
  sim::FakeDmsFaults same;
  same.same_origin_downloads = true;
  dms.set_faults(same);
  ASSERT_TRUE(api().download_update_firmware_image(query()).has_value());
  auto downloads = dms.api_requests();
  // With this fault the file is fetched from the API server itself, so the download shows up among
  // the API requests and is found by its path.
  auto it = std::find_if(downloads.begin(), downloads.end(), [](const auto& r) { return r.path.starts_with("/files/"); });
  ASSERT_NE(it, downloads.end());
  EXPECT_EQ(it->header("Authorization"), "Token " + TOKEN);

  // A server that echoes the token in its error never gets it into our error text.
  sim::FakeDmsFaults echo;
  echo.fail_path = "channel/";
  // 400 ends as ApiValidationError, just as 401 and 422 do in the table of statuses.
  echo.fail_status = 400;
  echo.fail_body = {{"detail", "bad token " + TOKEN}};
  dms.set_faults(echo);
  try {
    api().channel_list();
    FAIL();
  } catch (const ApiValidationError& e) {
    EXPECT_EQ(std::string(e.what()).find(TOKEN), std::string::npos) << e.what();
    // Only the token is replaced, by eight asterisks; the words around it stay, so the message
    // remains useful.
    EXPECT_NE(std::string(e.what()).find("bad token ********"), std::string::npos) << e.what();
  }
}

TEST_F(DmsTest, ChannelsFirmwareDevicesAndSettingsWithEncodedNames) {
  auto client = api();
  EXPECT_EQ(client.channel_list(), (std::map<std::string, std::string>{{"beta", "Beta channel"}, {"stable", "Stable"}}));
  Json list = client.firmware_list("stable");
  // The list includes the draft, so it holds four entries, and index 2 is the third one added in
  // SetUp.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2]["version"], "0.10.0");

  EXPECT_EQ(client.find_device("TAVO-SIM-0001", "TAVO-2")["id"], "dev-77");
  Json settings = client.get_settings("TAVO-SIM-0001");
  EXPECT_EQ(settings["rkey"], "r-1");

  // Names with URL characters stay one path part or one parameter.
  dms.api_server().clear_requests();
  // If the ampersand were sent as it is, the server would see a second parameter called model. The
  // checks below show one parameter holding the whole text.
  EXPECT_THROW(client.find_device("A/B C&model=x"), ApiNotFound);
  EXPECT_THROW(client.firmware_list("x/../../device"), ApiNotFound);
  auto seen = dms.api_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].param("device_id"), "A/B C&model=x");
  EXPECT_FALSE(seen[0].param("model").has_value());
  // Each slash is sent as %2F, so the name cannot climb to another path. The raw target is
  // compared because a decoded path would hide the difference.
  EXPECT_EQ(seen[1].target, "/api/v1/channel/x%2F..%2F..%2Fdevice/firmware/");
}

// The application log file itself, after a run with a known token, a refused token and errors.
TEST(DmsLogFile, HoldsNoTraceOfTheToken) {
  std::string pattern = (fs::temp_directory_path() / "tavo-log-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  ::setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
  // Has to come after the environment variable is set, because the log is expected below that
  // directory.
  configure_application_log();
  // Debug messages are switched on so that the search below covers the more detailed lines too.
  set_debug(logger());
  {
    // The inner block ends the client and the server before the log file is opened.
    sim::TestCertificate cert;
    sim::FakeDms dms(&cert, TOKEN);
    dms.add_firmware({"fw-3", "stable", "0.10.0"});
    dms.start();
    DmsOptions o;
    o.http.ca_bundle = cert.ca_file().string();
    // Returns at once, so polling costs no real waiting. The clock is not replaced here, since
    // this test does not check time limits.
    o.sleep = [](std::chrono::milliseconds) {};
    DeviceManagementServerApi client(TOKEN, dms.base_url(), o);
    FirmwareImageQuery q;
    q.model = "TAVO-2";
    q.device_id = "TAVO-SIM-0001";
    q.current_channel = "stable";
    q.current_firmware_version = "0.4.2";
    EXPECT_TRUE(client.download_update_firmware_image(q).has_value());
    sim::FakeDmsFaults failing;
    failing.final_state = "failed";
    failing.failure_reason = {{"token", TOKEN}};  // even a server that repeats it
    dms.set_faults(failing);
    EXPECT_THROW(client.download_update_firmware_image(q), DeviceManagementError);
    // An unknown token is refused when the channels are listed. This adds an error path to the
    // log, whose token check still looks for the valid token.
    EXPECT_THROW(DeviceManagementServerApi("wrong-token", dms.base_url(), o).channel_list(), ApiValidationError);
  }
  std::ifstream in(fs::path(pattern) / "Zintora/Research_Tool/tavotool.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Downloading Firmware Update ..."), std::string::npos);  // the run was logged
  EXPECT_EQ(text.str().find(TOKEN), std::string::npos);
  // Comes last, since the log that was just read lies inside this directory.
  fs::remove_all(pattern);
}

}  // namespace
