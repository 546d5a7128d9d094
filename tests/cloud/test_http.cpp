// The HTTP wrapper against fake servers on 127.0.0.1: TLS that must verify, time-outs, redirects
// that are not followed, status errors with their text, and the URL helpers the token rules use.

#include <gtest/gtest.h>

#include <string>

#include "brivane_firmware_api/cloud/http.hpp"
#include "sim/http/certificate.hpp"
#include "sim/http/http_server.hpp"

namespace http = brivane_firmware_api::http;

namespace {

// GoogleTest builds a new fixture for each test, so certificate, server, routes and recorded
// requests are not shared between tests. The server is already running when a test body adds its
// routes.
class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  // Trusts the fixture's own certificate through its CA file. The time limits are generous, so
  // they end a hung request without deciding a normal one.
  http::Options trusting() const {
    http::Options o;
    o.ca_bundle = cert.ca_file().string();
    o.connect_timeout = std::chrono::seconds(10);
    o.total_timeout = std::chrono::seconds(20);
    return o;
  }

  // Declared before the server, which is given its address: members are destroyed in reverse
  // order, so the certificate outlives the server.
  sim::TestCertificate cert;
  sim::HttpServer server{&cert};
};

TEST_F(HttpsTest, PostCarriesMethodHeadersAndABinaryBodyExactly) {
  std::string zip(300'000, '\0');
  // Fills the body with bytes over the whole range, zeros included: index 0 gives 0x00, index 1
  // gives 7919 >> 3 = 989, which is 0xDD in the low byte. Code that stopped at a NUL would send
  // nothing.
  for (std::size_t i = 0; i < zip.size(); ++i) zip[i] = static_cast<char>((i * 7919) >> 3);
  server.route("POST", "/upload/(\\w+)", [](const sim::HttpRequest& r) {
    return sim::HttpReply::json({{"size", r.body.size()}, {"name", r.captures.at(0)}}, 201);
  });

  http::Request req;
  req.method = "POST";
  req.url = server.base_url() + "/upload/abc";
  req.headers = {{"Content-Type", "application/zip"}, {"X-Probe", "1"}};
  req.body = zip;
  http::Response res = http::perform(req, trusting());

  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.reason, "Created");
  EXPECT_EQ(res.media_type(), "application/json");
  EXPECT_EQ(res.body, R"({"name":"abc","size":300000})");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, zip);
  // Sent as X-Probe and looked up in lower case, since header names do not depend on case.
  EXPECT_EQ(seen[0].header("x-probe"), "1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/zip");
  // With an Expect header a client holds the body back until the server answers 100 Continue, so
  // none may be added even for 300,000 bytes.
  EXPECT_FALSE(seen[0].header("Expect").has_value());
}

TEST_F(HttpsTest, ErrorStatusesKeepTheReasonAndDropTheQueryFromTheText) {
  server.route("GET", "/secret", [](const sim::HttpRequest&) {
    return sim::HttpReply::json({{"detail", "no"}}, 403);
  });
  server.route("GET", "/busy", [](const sim::HttpRequest&) { return sim::HttpReply::text("down", 503); });

  http::Request req;
  // The query stands for a signed URL. The error text expected below ends at /secret, so the
  // signature does not reach logs through the exception.
  req.url = server.base_url() + "/secret?signature=s3cr3t";
  http::Response res = http::perform(req, trusting());  // an answer, not an exception
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.reason, "Forbidden");
  try {
    http::raise_for_status(res);
    FAIL() << "403 must raise";
  } catch (const http::HttpStatusError& e) {
    EXPECT_EQ(std::string(e.what()), "403 Client Error: Forbidden for url: " + server.base_url() + "/secret");
    EXPECT_EQ(e.status(), 403);
    // The exception carries the whole response, so a caller can still read the server's
    // explanation from the body.
    EXPECT_EQ(e.response().body, R"({"detail":"no"})");
  }

  req.url = server.base_url() + "/busy";
  try {
    http::raise_for_status(http::perform(req, trusting()));
    FAIL() << "503 must raise";
  } catch (const http::HttpStatusError& e) {
    EXPECT_EQ(std::string(e.what()), "503 Server Error: Service Unavailable for url: " + server.base_url() + "/busy");
  }
}

TEST_F(HttpsTest, ACertificateThatDoesNotVerifyIsRefused) {
  server.route("GET", "/", [](const sim::HttpRequest&) { return sim::HttpReply::json({}); });
  http::Request req;
  req.url = server.base_url() + "/";

  // Two ways to lack the right issuer: no bundle of our own, and a bundle that holds the CA of an
  // unrelated test certificate.
  http::Options system_store = trusting();
  system_store.ca_bundle.clear();
  sim::TestCertificate stranger;
  http::Options other_ca = trusting();
  other_ca.ca_bundle = stranger.ca_file().string();

  for (const auto& options : {system_store, other_ca}) {
    try {
      http::perform(req, options);
      FAIL() << "an unverified server must not answer";
    } catch (const http::HttpStatusError&) {
      FAIL() << "not a status error";
    } catch (const http::HttpError& e) {
      EXPECT_NE(std::string(e.what()).find("GET " + server.base_url() + "/ failed"), std::string::npos) << e.what();
    }
  }
  // The handshake fails before any request is sent, so the server has recorded nothing.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsTest, AServerThatNeverAnswersEndsInATimeout) {
  // The handler stalls for 30 s, far beyond the 300 ms total limit set below, so the client has to
  // give up first.
  server.route("GET", "/slow", [this](const sim::HttpRequest&) {
    server.stall(std::chrono::seconds(30));
    return sim::HttpReply::json({});
  });
  http::Request req;
  req.url = server.base_url() + "/slow";
  http::Options o = trusting();
  o.total_timeout = std::chrono::milliseconds(300);
  EXPECT_THROW(http::perform(req, o), http::HttpTimeout);
  server.stop();  // releases the stalled handler
}

TEST_F(HttpsTest, RedirectsAreAnswersAndAreNotFollowed) {
  // The catch-all route would answer and record any request, so an empty list at the end proves
  // that neither the redirect nor the Authorization header got here.
  sim::HttpServer other;
  other.route("GET", ".*", [](const sim::HttpRequest&) { return sim::HttpReply::json({}); });
  other.start();
  server.route("GET", "/moved", [&](const sim::HttpRequest&) {
    sim::HttpReply r = sim::HttpReply::text("", 302);
    r.headers = {{"Location", other.base_url() + "/elsewhere"}};
    return r;
  });

  http::Request req;
  req.url = server.base_url() + "/moved";
  req.headers = {{"Authorization", "Token t0k3n"}};
  http::Response res = http::perform(req, trusting());
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("location"), other.base_url() + "/elsewhere");
  // A 302 is no error for raise_for_status, so callers that need a 2xx answer must check the
  // status themselves.
  EXPECT_NO_THROW(http::raise_for_status(res));
  EXPECT_TRUE(other.requests().empty());
}

TEST(Http, RefusedConnectionsAndOtherSchemesAreErrors) {
  sim::HttpServer gone;
  // Starting and stopping a server yields a port that was just in use and now refuses connections.
  // The URL is taken while it still runs.
  gone.start();
  std::string url = gone.base_url() + "/x";
  gone.stop();  // nothing listens on that port any more
  http::Request req;
  req.url = url;
  // EXPECT_THROW also accepts types derived from HttpError, so the inner catch is what tells a
  // time-out from a refusal.
  EXPECT_THROW(
      {
        try {
          http::perform(req);
        } catch (const http::HttpTimeout&) {
          FAIL() << "a refused connection is not a time-out";
        }
      },
      http::HttpError);

  // Unusable URLs raise std::invalid_argument, which keeps a caller's mistake apart from a network
  // failure.
  for (const char* bad : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url", ""}) {
    req.url = bad;
    EXPECT_THROW(http::perform(req), std::invalid_argument) << bad;
  }
}

// Only the 4xx and 5xx cases give a text. The empty string means no error, and 600 shows that the
// range also ends at the top.
TEST(Http, StatusErrorTexts) {
  struct Case {
    long status;
    const char* reason;
    std::string text;
  } cases[] = {
      {403, "Forbidden", "403 Client Error: Forbidden for url: u"},
      {422, "Unprocessable Entity", "422 Client Error: Unprocessable Entity for url: u"},
      {503, "Service Unavailable", "503 Server Error: Service Unavailable for url: u"},
      {302, "Found", ""},
      {600, "Odd", ""},
      {200, "OK", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(http::status_error_text(c.status, c.reason, "u"), c.text) << c.status;
}

TEST(Http, OriginsLoopbackAndPercentEncoding) {
  struct OriginCase {
    const char* url;
    // Origins are normalised so that they can be compared directly: scheme and host in lower case,
    // user info and IPv6 brackets removed, and a missing port filled in, as 443 for https.
    http::Origin origin;
  } origins[] = {
      {"https://DMS.example.org/api/v1/", {"https", "dms.example.org", 443}},
      {"http://127.0.0.1:8080/x?y=1", {"http", "127.0.0.1", 8080}},
      {"HTTPS://[::1]:9/", {"https", "::1", 9}},
      {"https://user:pw@host.test:444/p", {"https", "host.test", 444}},
  };
  for (const auto& c : origins) EXPECT_EQ(http::url_origin(c.url), c.origin) << c.url;
  EXPECT_THROW(http::url_origin("file:///x"), std::invalid_argument);
  EXPECT_THROW(http::url_origin("/relative/path"), std::invalid_argument);

  for (const char* host : {"127.0.0.1", "127.3.2.1", "localhost", "LOCALHOST", "::1"})
    EXPECT_TRUE(http::is_loopback_host(host)) << host;
  // A "127." prefix is not enough: the rest must form a valid IPv4 address. 127.example.com is a
  // DNS name that may resolve anywhere, and 256 does not fit an octet.
  for (const char* host : {"128.0.0.1", "127.0.0.1.evil.test", "127.example.com", "127.0.0.256", "10.0.0.1", ""})
    EXPECT_FALSE(http::is_loopback_host(host)) << host;

  EXPECT_EQ(http::percent_encode("abc-._~XYZ019"), "abc-._~XYZ019");
  // The slash is encoded too, so the result fits a single path segment or query value, not a whole
  // path.
  EXPECT_EQ(http::percent_encode("a/b?c=d&e f#%"), "a%2Fb%3Fc%3Dd%26e%20f%23%25");
  // Encoding works on bytes, so one two-byte UTF-8 character becomes two escapes with upper-case
  // hex digits.
  EXPECT_EQ(http::percent_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(http::strip_query("https://h/p?q=1#f"), "https://h/p");
}

// A URL as shown in messages and log lines: never its credentials, query or fragment.
TEST(Http, ShownUrlsCarryNoCredentialsOrQuery) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://user:s3cret@up.example/data?sig=1", "https://up.example/data"},
      {"https://user@up.example:8443/data", "https://up.example:8443/data"},
      {"http://a:b@c@127.0.0.1/x", "http://127.0.0.1/x"},
      {"https://up.example/p@th", "https://up.example/p@th"},
      {"https://up.example/?to=a@b", "https://up.example/"},
      {"https://up.example", "https://up.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::strip_query(c.url), c.shown) << c.url;

  http::Request req;
  req.url = "http://user:s3cret@127.0.0.1:1/x?sig=abc";  // nothing listens on port 1
  try {
    http::perform(req);
    FAIL() << "no error";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("user"), std::string::npos) << e.what();
  }
}

// An answer larger than the request's limit ends the transfer; the limit is the body's size in
// bytes, whether the server announces it or not.
TEST_F(HttpsTest, AnAnswerLargerThanTheLimitIsRefused) {
  server.route("GET", "/blob/(\\d+)", [](const sim::HttpRequest& r) {
    return sim::HttpReply::text(std::string(std::stoul(r.captures.at(0)), 'x'), 200, "application/octet-stream");
  });
  struct Case {
    std::size_t body;
    std::size_t limit;
    bool refused;
  } cases[] = {{1000, 1000, false}, {1001, 1000, true}, {5'000'000, 1000, true}, {0, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.body) + " bytes, limit " + std::to_string(c.limit));
    http::Request req;
    req.url = server.base_url() + "/blob/" + std::to_string(c.body);
    http::Options options = trusting();
    options.max_body_bytes = c.limit;
    try {
      http::Response res = http::perform(req, options);
      EXPECT_FALSE(c.refused);
      EXPECT_EQ(res.body.size(), c.body);
    } catch (const http::HttpBodyTooLarge& e) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(e.limit(), c.limit);
      EXPECT_NE(std::string(e.what()).find("larger than 1000 bytes"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
