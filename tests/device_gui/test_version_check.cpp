// The version check against a fake version service on 127.0.0.1: versions compared as numbers,
// and every way the service can fail (no answer, a time-out, an error status, a redirect, a body
// that is not the expected JSON) means "no newer version" and no hint.

#include <gtest/gtest.h>

#include <functional>

#include "device_gui/app/startup.hpp"
#include "device_gui/app/version_check.hpp"
#include "sim/http/http_server.hpp"
#include "tests/support/log_capture.hpp"

using namespace device_gui;
using brivane_test::LogCapture;

namespace {

TEST(VersionCompare, DotSeparatedPartsCompareAsNumbers) {
  struct Case {
    const char* reported;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"0.3.9", "0.3.8", true},   {"0.3.10", "0.3.8", true},  {"0.3.8", "0.3.8", false},
      {"0.3.7", "0.3.8", false},  {"0.3.8", "0.3.10", false}, {"0.4", "0.3.8", true},
      {"1", "0.3.8", true},       {"0.3.8.1", "0.3.8", true}, {"0.3.8.0", "0.3.8", false},
      {"0.3", "0.3.8", false},    {"0.03.09", "0.3.8", true}, {"10.0.0", "9.99.99", true},
      {"", "0.3.8", false},       {"v0.3.9", "0.3.8", false}, {"0.3.9-rc1", "0.3.8", false},
      {" 0.3.9", "0.3.8", false}, {"0.3.9 ", "0.3.8", false}, {"0..9", "0.3.8", false},
      {"0.3.", "0.3.8", false},   {".0.3", "0.3.8", false},   {"-1.0", "0.3.8", false},
      {"0.3.9", "", false},       {"0.3.9", "dev", false},    {"99999999999999999999999.0", "0.3.8", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_newer_version(c.reported, c.current), c.newer) << c.reported << " vs " << c.current;
  }
}

using Handler = std::function<sim::HttpReply(sim::HttpServer&, const sim::HttpRequest&)>;

sim::HttpReply answer(const nlohmann::json& body) { return sim::HttpReply::json(body); }

TEST(VersionService, EveryAnswerOfTheServiceInATable) {
  struct Case {
    const char* name;
    Handler handler;
    bool newer;
    std::optional<std::string> info;
    bool stalls = false;
  };
  const std::vector<Case> cases = {
      {"newer",
       [](auto&, auto&) {
         return answer({{"version", "0.3.9"}, {"info", "Download it at X"}});
       },
       true, "Download it at X"},
      {"newer by a two-digit part",
       [](auto&, auto&) {
         return answer({{"version", "0.3.10"}, {"info", "Ask us"}});
       },
       true, "Ask us"},
      {"same version",
       [](auto&, auto&) {
         return answer({{"version", "0.3.8"}, {"info", "Ask us"}});
       },
       false, "Ask us"},
      {"older version",
       [](auto&, auto&) {
         return answer({{"version", "0.2.99"}});
       },
       false, std::nullopt},
      {"version is a number",
       [](auto&, auto&) {
         return answer({{"version", 0.4}, {"info", "i"}});
       },
       false, "i"},
      {"version is no version",
       [](auto&, auto&) {
         return answer({{"version", "latest"}});
       },
       false, std::nullopt},
      {"no version key",
       [](auto&, auto&) {
         return answer({{"info", "only info"}});
       },
       false, "only info"},
      {"empty info",
       [](auto&, auto&) {
         return answer({{"version", "0.4.0"}, {"info", " \n"}});
       },
       true, std::nullopt},
      {"info is not text",
       [](auto&, auto&) {
         return answer({{"version", "0.4.0"}, {"info", {1, 2}}});
       },
       true, std::nullopt},
      {"body is not JSON",
       [](auto&, auto&) { return sim::HttpReply::text("<html>{\"version\": \"9.0\"}</html>", 200, "text/html"); },
       false, std::nullopt},
      {"body is truncated JSON", [](auto&, auto&) { return sim::HttpReply::text(R"({"version": "9.0", "in)"); }, false,
       std::nullopt},
      {"body is a JSON list", [](auto&, auto&) { return answer(nlohmann::json::array({"9.0"})); }, false, std::nullopt},
      {"empty body", [](auto&, auto&) { return sim::HttpReply::text(""); }, false, std::nullopt},
      {"server error with a JSON body",
       [](auto&, auto&) {
         return sim::HttpReply::json({{"version", "9.9.9"}, {"info", "x"}}, 500);
       },
       false, std::nullopt},
      {"redirect to a newer answer",
       [](sim::HttpServer& server, auto&) {
         sim::HttpReply r = sim::HttpReply::text("", 302);
         r.headers = {{"Location", server.base_url() + "/elsewhere"}};
         return r;
       },
       false, std::nullopt},
      {"never answers",
       [](sim::HttpServer& server, auto&) {
         server.stall(std::chrono::seconds(60));
         return answer({{"version", "9.9.9"}, {"info", "too late"}});
       },
       false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::HttpServer server;
    server.route("GET", "/elsewhere", [](auto&) { return answer({{"version", "9.9.9"}, {"info", "followed"}}); });
    server.route("GET", "/api/versions", [&server, &c](const sim::HttpRequest& r) { return c.handler(server, r); });
    server.start();
    VersionService service;
    service.base_url = server.base_url() + "/";
    // Only the server that never answers gets a short time-out: under load the others may take
    // longer than it to answer.
    if (c.stalls) service.http.total_timeout = std::chrono::milliseconds(300);

    EXPECT_EQ(exists_new_version(RESEARCH_TOOL_VERSION, service), c.newer);
    EXPECT_EQ(get_download_info(service), c.info);
    server.stop();  // releases a stalled handler

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);  // one request each, none followed
    for (const auto& r : seen) {
      EXPECT_EQ(r.target, "/api/versions?name=device_gui");
      EXPECT_FALSE(r.header("Authorization"));
      EXPECT_FALSE(r.header("Cookie"));
    }
  }
}

TEST(VersionService, TheAddressIsTheSettingWithOneSlashBeforeThePath) {
  struct Case {
    std::string base;
    std::string url;
  };
  const Case cases[] = {
      {"https://versions.example/", "https://versions.example/api/versions?name=device_gui"},
      {"https://versions.example", "https://versions.example/api/versions?name=device_gui"},
      {"https://versions.example/tool//", "https://versions.example/tool/api/versions?name=device_gui"},
      {"", ""},
  };
  for (const Case& c : cases) {
    VersionService service;
    service.base_url = c.base;
    EXPECT_EQ(service.url(), c.url);
  }
  brivane_firmware_api::InstallationSettings settings;
  settings.version_url = "https://versions.example/";
  settings.ca_bundle = "/etc/tavo/ca.pem";
  VersionService service = VersionService::from_settings(settings);
  EXPECT_EQ(service.base_url, "https://versions.example/");
  EXPECT_EQ(service.http.ca_bundle, "/etc/tavo/ca.pem");
  EXPECT_EQ(service.http.connect_timeout, VERSION_CHECK_TIMEOUT);
  EXPECT_EQ(service.http.total_timeout, VERSION_CHECK_TIMEOUT);
  EXPECT_LE(VERSION_CHECK_TIMEOUT, std::chrono::seconds(10));
}

TEST(VersionService, NoServiceMeansNoNewVersion) {
  sim::HttpServer gone;
  gone.start();
  const std::string closed_port = gone.base_url() + "/";
  gone.stop();

  for (const std::string& base : {std::string(), closed_port, std::string("ftp://versions.example/"),
                                  std::string("not a url at all"), std::string("http://user:s3cret@127.0.0.1:1/")}) {
    SCOPED_TRACE(base);
    LogCapture log;
    VersionService service;
    service.base_url = base;
    EXPECT_FALSE(exists_new_version(RESEARCH_TOOL_VERSION, service));
    EXPECT_EQ(get_download_info(service), std::nullopt);
    std::string problem;
    EXPECT_EQ(new_version_notice(RESEARCH_TOOL_VERSION, service, "https://tavo.example/download", &problem),
              std::nullopt);
    // The window warns about a service that is configured but could not be asked, never naming
    // what the address may hold; no setting is no warning.
    EXPECT_EQ(problem.empty(), base.empty()) << problem;
    EXPECT_EQ(problem.find("s3cret"), std::string::npos) << problem;
    ASSERT_FALSE(log.records().empty());  // the reason is in the log ...
    for (const auto& record : log.records()) {
      EXPECT_LE(record.level, brivane_firmware_api::LogLevel::debug) << record.message;  // ... quietly
      EXPECT_EQ(record.message.find("s3cret"), std::string::npos) << record.message;
    }
  }
}

TEST(VersionService, TheNoticeIsTheServicesInfoOrTheBuiltInHint) {
  struct Case {
    nlohmann::json body;
    std::optional<std::string> notice;
  };
  const std::string page = "https://tavo.example/download";
  const std::string hint =
      "Please contact Zintora or visit\nhttps://tavo.example/download\nto receive an update of "
      "this software.";
  EXPECT_EQ(default_download_hint(page), hint);
  const std::vector<Case> cases = {
      {{{"version", "0.3.9"}, {"info", "Version 0.3.9 is on the portal."}}, "Version 0.3.9 is on the portal."},
      {{{"version", "0.3.9"}}, hint},
      {{{"version", "0.3.8"}, {"info", "Version 0.3.8 is on the portal."}}, std::nullopt},
  };
  for (const Case& c : cases) {
    sim::HttpServer server;
    server.route("GET", "/v/api/versions", [&c](const sim::HttpRequest&) { return answer(c.body); });
    server.start();
    VersionService service;
    service.base_url = server.base_url() + "/v";
    LogCapture log;
    EXPECT_EQ(new_version_notice(RESEARCH_TOOL_VERSION, service, page), c.notice) << c.body.dump();
    EXPECT_EQ(log.count("New Research tool version available."), c.notice ? 1u : 0u);
  }
}

}  // namespace
