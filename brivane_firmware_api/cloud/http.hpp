#pragma once
// The program's one HTTP client (libcurl). Every request verifies TLS, has a connect and a total
// time-out, speaks HTTP/1.1 and never follows a redirect by itself: a redirect is an answer the
// caller looks at, so a header such as a token never travels to a host it was not meant for.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brivane_firmware_api::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // GET, POST, PUT, DELETE ...
  std::string url;
  Headers headers;
  std::string body;  // sent for any method but GET when not empty, and always for POST/PUT
};

struct Options {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};
  // A PEM file of the certificate authorities to trust; empty: the system's store.
  std::string ca_bundle;
  // The largest answer body taken (0: 256 MiB). A larger one, announced by its Content-Length or
  // seen while it arrives, ends the transfer at once with HttpBodyTooLarge.
  std::size_t max_body_bytes = 0;
};

struct Response {
  long status = 0;
  std::string reason;  // the status line's reason phrase as the server sent it ("Forbidden")
  Headers headers;     // the final answer's headers, names as sent
  std::string body;
  std::string url;  // the URL that was asked

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The media type without parameters, lower case ("application/json"); empty when absent.
  std::string media_type() const;
};

// The request did not produce an answer: no connection, TLS failure, broken transfer.
// The text names the host part of the URL only (never its query, which may carry a signature).
class HttpError : public std::runtime_error {
 public:
  HttpError(const std::string& message, std::string url) : std::runtime_error(message), _url(std::move(url)) {}
  const std::string& url() const { return _url; }

 private:
  std::string _url;
};

// No answer within the connect or total time-out.
class HttpTimeout : public HttpError {
 public:
  using HttpError::HttpError;
};

// The answer's body is larger than the request's limit; nothing past the limit was read.
class HttpBodyTooLarge : public HttpError {
 public:
  HttpBodyTooLarge(const std::string& message, std::string url, std::size_t limit)
      : HttpError(message, std::move(url)), _limit(limit) {}
  std::size_t limit() const { return _limit; }

 private:
  std::size_t _limit;
};

// An answer with a status of 400 or above: "404 Client Error: Not Found for url: URL" (5xx: Server
// Error), the URL without its query.
class HttpStatusError : public HttpError {
 public:
  explicit HttpStatusError(Response response);
  long status() const { return _response.status; }
  const std::string& reason() const { return _response.reason; }
  const Response& response() const { return _response; }

 private:
  Response _response;
};

// Performs one request and returns the answer whatever its status. Throws HttpTimeout or
// HttpError when there is no answer; std::invalid_argument for a URL that is not http(s).
Response perform(const Request& request, const Options& options = {});

// Throws HttpStatusError for a status of 400 and above; returns the response otherwise.
const Response& raise_for_status(const Response& response);

// "status Client Error: reason for url: url" for 4xx, "... Server Error: ..." for 5xx, empty
// otherwise. Shared by the status error and the device-management client's error tree.
std::string status_error_text(long status, std::string_view reason, std::string_view url);

// The URL as it may be shown: without the credentials before its host ("user:password@"), its
// query and its fragment.
std::string strip_query(std::string_view url);

// Percent-encodes everything but the unreserved characters (letters, digits, "-._~").
std::string percent_encode(std::string_view text);

// The parts of an absolute URL that decide where a request goes.
struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets for IPv6
  int port = 0;        // explicit or the scheme's default
  bool operator==(const Origin&) const = default;
};
// Throws std::invalid_argument for a URL that is not an absolute http(s) URL.
Origin url_origin(std::string_view url);
// 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);

}  // namespace brivane_firmware_api::http
