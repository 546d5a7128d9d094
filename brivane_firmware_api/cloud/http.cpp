/*
 * Performs single HTTP requests through libcurl and holds the URL helpers around them. perform()
 * checks the URL with url_origin(), sets up a new easy handle and a Transfer on its stack, and
 * runs the transfer; on_header() and on_body() fill that Transfer as the answer arrives. Either
 * callback can stop an oversized answer by setting too_large and returning 0, which perform()
 * reports before it looks at libcurl's own result. A status of 400 or above is still a returned
 * answer until raise_for_status() turns it into an exception.
 */
#include "brivane_firmware_api/cloud/http.hpp"

#include "brivane_firmware_api/core/bytes.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace brivane_firmware_api::http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The result is a view into the argument, so the text behind it must outlive it. Line ends are
// removed only at the back, where libcurl leaves them on header lines.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}


// A reason phrase is bytes; read them as UTF-8, else as ISO-8859-1.
std::string decode_reason(std::string_view raw) {
  if (is_utf8(raw)) return std::string(raw);
  std::string out;
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Code points 0x80 to 0xFF take two UTF-8 bytes: 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80
      // | 0x29).
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

void global_init() {
  static std::once_flag once;
  // Several threads may make their first request at once; call_once lets one initialise libcurl
  // while the others wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared by both callbacks through their user pointer; one exists per perform() call, so
// concurrent requests do not touch each other's state.
struct Transfer {
  Response response;
  std::size_t max_body = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Checked before appending, so the body never grows past the limit. With a limit of 10 and 8
  // bytes held, 2 more are taken, while 3 more end the transfer.
  if (t->response.body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->response.body.append(data, n);
  // libcurl takes any count other than the one it offered as a failed write.
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // libcurl does not end the header data with a null byte, so the length has to come from n.
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after "100 Continue", say): the headers before it belonged to another
    // answer.
    t->response.headers.clear();
    t->response.reason.clear();
    // "HTTP/1.1 404 Not Found" is cut to "404 Not Found" and then to "Not Found". Without a second
    // space there is no phrase and the reason stays empty.
    std::string_view rest = trim(line);
    auto sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      rest.remove_prefix(sp + 1);
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) t->response.reason = decode_reason(trim(rest.substr(sp2 + 1)));
    }
    return n;
  }
  // The blank line that closes the headers has no colon and is passed over.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // A body announced larger than the limit is not waited for.
    if (lower(trim(line.substr(0, colon))) == "content-length") {
      std::string_view value = trim(line.substr(colon + 1));
      std::size_t announced = 0;
      auto parsed = std::from_chars(value.data(), value.data() + value.size(), announced);
      // A number too big for size_t counts as too large. A value that is not a number is ignored
      // here, and on_body() still counts the bytes that arrive.
      if (parsed.ec == std::errc::result_out_of_range || (parsed.ec == std::errc() && announced > t->max_body)) {
        t->too_large = true;
        return 0;  // aborts the transfer
      }
    }
    // Repeated names stay as separate entries in order of arrival; header() returns the first of
    // them.
    t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

constexpr std::size_t MAX_BODY_BYTES = 256u << 20;

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

std::string Response::media_type() const {
  auto value = header("Content-Type");
  if (!value) return {};
  std::string_view v = *value;
  // "Application/JSON; charset=utf-8" gives "application/json".
  auto semi = v.find(';');
  if (semi != std::string_view::npos) v = v.substr(0, semi);
  return lower(trim(v));
}

std::string status_error_text(long status, std::string_view reason, std::string_view url) {
  if (status >= 400 && status < 500) return fmt::format("{} Client Error: {} for url: {}", status, reason, url);
  if (status >= 500 && status < 600) return fmt::format("{} Server Error: {} for url: {}", status, reason, url);
  return {};
}

// The base class is built before _response, so the message still reads an intact response and the
// move comes last. A status outside 400 to 599 has no text from status_error_text() and gets the
// plain "Error" form.
HttpStatusError::HttpStatusError(Response response)
    : HttpError(status_error_text(response.status, response.reason, strip_query(response.url)).empty()
                    ? fmt::format("{} Error: {} for url: {}", response.status, response.reason,
                                  strip_query(response.url))
                    : status_error_text(response.status, response.reason, strip_query(response.url)),
                response.url),
      _response(std::move(response)) {}

// Returns its own argument by reference, so the result of a call on a temporary must not be kept
// beyond that statement.
const Response& raise_for_status(const Response& response) {
  if (response.status >= 400) throw HttpStatusError(response);
  return response;
}

std::string strip_query(std::string_view url) {
  std::string out(url.substr(0, url.find_first_of("?#")));
  // Credentials stand between "//" and the last "@" of the authority.
  auto scheme_end = out.find("://");
  std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = out.find('/', authority);
  if (authority_end == std::string::npos) authority_end = out.size();
  // The search starts just before the first slash after the host, so an "@" in the path is left
  // alone. The zero case keeps the subtraction from wrapping on empty text.
  auto at = out.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at != std::string::npos && at >= authority && at < authority_end) out.erase(authority, at + 1 - authority);
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Works byte by byte: a space becomes "%20" and a two-byte UTF-8 character two escapes. "/" is
    // escaped too, so this suits one component, not a whole URL.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

Origin url_origin(std::string_view url) {
  global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  std::string text(url);
  // With no flags set libcurl does not guess a scheme, so text such as "host/path" is refused.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    throw std::invalid_argument("Not an absolute URL: " + strip_query(url));
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* p = nullptr;
    if (curl_url_get(u.get(), which, &p, flags) != CURLUE_OK || p == nullptr) return {};
    std::string s(p);
    // The string belongs to libcurl's allocator; it is copied first and then given back with
    // curl_free().
    curl_free(p);
    return s;
  };
  Origin o;
  o.scheme = lower(part(CURLUPART_SCHEME, 0));
  if (o.scheme != "http" && o.scheme != "https") {
    throw std::invalid_argument("Not an http or https URL: " + strip_query(url));
  }
  o.host = lower(part(CURLUPART_HOST, 0));
  // "[::1]" becomes "::1", the form is_loopback_host() compares with.
  if (o.host.size() >= 2 && o.host.front() == '[' && o.host.back() == ']') o.host = o.host.substr(1, o.host.size() - 2);
  if (o.host.empty()) throw std::invalid_argument("URL without a host: " + strip_query(url));
  // The flag makes libcurl fill in the scheme's port, so an https URL with no port and one with
  // ":443" give equal origins.
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  o.port = port.empty() ? 0 : std::stoi(port);
  return o;
}

bool is_loopback_host(std::string_view host) {
  std::string h = lower(host);
  if (h == "localhost" || h == "::1") return true;
  if (!h.starts_with("127.")) return false;
  // Four decimal numbers of at most 255 each.
  int parts = 0;
  std::size_t i = 0;
  // The "<=" lets a trailing dot produce an empty last part, so "127.0.0." is refused. "127.1" has
  // only two parts and is refused as well.
  while (i <= h.size()) {
    std::size_t dot = h.find('.', i);
    if (dot == std::string::npos) dot = h.size();
    std::string_view num(h.data() + i, dot - i);
    // The length and digit tests come before std::stoi, which therefore cannot throw here.
    if (num.empty() || num.size() > 3 || !std::all_of(num.begin(), num.end(), ::isdigit) || std::stoi(std::string(num)) > 255)
      return false;
    ++parts;
    i = dot + 1;
  }
  return parts == 4;
}

Response perform(const Request& request, const Options& options) {
  global_init();
  url_origin(request.url);  // refuses anything but absolute http(s) URLs

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw HttpError("Cannot start an HTTP request", request.url);
  CURL* c = easy.get();

  // libcurl gets plain pointers to t, errbuf, the header list and the request body, so all of them
  // must stay alive until curl_easy_perform() returns.
  Transfer t;
  t.max_body = options.max_body_bytes > 0 ? options.max_body_bytes : MAX_BODY_BYTES;
  t.response.url = request.url;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) throw HttpError("Cannot start an HTTP request", request.url);
    // Appending to a non-empty list returns the same head. Calling reset() without release() first
    // would free the nodes that next points to.
    list.release();
    list.reset(next);
  }
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
  {
    curl_slist* next = curl_slist_append(list.get(), "Expect:");
    if (next == nullptr) throw HttpError("Cannot start an HTTP request", request.url);
    list.release();
    list.reset(next);
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_bundle.c_str());
  // Both limits are always set: a server that never answers must not hold the caller forever.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, options.connect_timeout.count())));
  // Zero would mean no limit to libcurl, so zero and negative times are raised to 1 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, options.total_timeout.count())));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: we are threaded
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // The explicit size lets a body contain null bytes; without it libcurl would measure the text
    // with strlen.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    // CURLOPT_POSTFIELDS already selects POST. This replaces only the method word, so PUT or
    // DELETE sends its body the same way.
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  std::string where = fmt::format("{} {}", request.method, strip_query(request.url));
  // Must come before the rc test: a callback that returns 0 also makes libcurl report a write
  // error, which would hide the real reason.
  if (t.too_large) {
    throw HttpBodyTooLarge(fmt::format("{}: the answer is larger than {} bytes", where, t.max_body), request.url,
                           t.max_body);
  }
  if (rc != CURLE_OK) {
    // libcurl does not fill the buffer for every error, hence the general text as a fallback.
    std::string detail = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) throw HttpTimeout(fmt::format("{} timed out: {}", where, detail), request.url);
    throw HttpError(fmt::format("{} failed: {}", where, detail), request.url);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = status;
  // A member of a local is not moved implicitly on return; without std::move the whole body would
  // be copied.
  return std::move(t.response);
}

}  // namespace brivane_firmware_api::http
