/*
 * Compresses a finished CSV file in memory and sends it by HTTP POST, with no temporary file on
 * disk. The callable built at the end binds a URL and time-outs, then runs the whole chain per
 * call: read and zip the file, derive the target URL, post, check the status. Every failure in
 * that chain surfaces as an exception, and zipping comes first, so an unreadable file causes no
 * network traffic.
 */
#include "device_gui/download/upload.hpp"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace device_gui {

namespace http = brivane_firmware_api::http;

namespace {

// Consumes `error`: the message is copied before zip_error_fini releases it, so callers must not
// finish it again.
std::runtime_error zip_failure(const char* what, zip_error_t* error) {
  std::string text = fmt::format("{}: {}", what, zip_error_strerror(error));
  zip_error_fini(error);
  return std::runtime_error(text);
}

}  // namespace

std::vector<unsigned char> zip_csv(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot read {}", file.string()));
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<unsigned char> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* archive_source = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (archive_source == nullptr) throw zip_failure("cannot make the archive", &error);
  // Frees the source on every exit, including a failed open, where the archive has not taken
  // ownership.
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> source_guard(archive_source, zip_source_free);
  zip_t* archive = zip_open_from_source(archive_source, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw zip_failure("cannot open the archive", &error);
  // The archive frees its source on close; the bytes are read from it after that.
  zip_source_keep(archive_source);
  // libzip borrows `content` here (last argument 0) and compresses it only in zip_close, so the
  // vector must stay alive and unchanged until then.
  zip_source_t* entry = zip_source_buffer(archive, content.data(), content.size(), 0);
  std::string name = file.filename().string();
  zip_int64_t index = entry == nullptr ? -1 : zip_file_add(archive, name.c_str(), entry, ZIP_FL_ENC_UTF_8);
  if (index < 0 || zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9) != 0 ||
      zip_close(archive) != 0) {
    // Copy the message before zip_discard destroys the archive that owns it.
    std::string text = zip_strerror(archive);
    // A successful zip_file_add hands `entry` to the archive; only after a failed add is it still
    // ours to free.
    if (index < 0 && entry != nullptr) zip_source_free(entry);
    zip_discard(archive);
    throw std::runtime_error(fmt::format("cannot build the archive: {}", text));
  }
  zip_error_fini(&error);

  if (zip_source_open(archive_source) != 0) throw std::runtime_error("cannot read the archive");
  zip_source_seek(archive_source, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(archive_source);
  zip_source_seek(archive_source, 0, SEEK_SET);
  std::vector<unsigned char> out(static_cast<std::size_t>(size < 0 ? 0 : size));
  zip_int64_t read = zip_source_read(archive_source, out.data(), out.size());
  zip_source_close(archive_source);
  if (read != size) throw std::runtime_error("cannot read the archive");
  return out;
}

std::string upload_target(std::string_view upload_url, std::string_view endpoint) {
  if (endpoint != PREVIEW_ENDPOINT) return std::string(upload_url);
  // The query and the fragment stay behind the path.
  std::size_t path_end = upload_url.find_first_of("?#");
  if (path_end == std::string_view::npos) path_end = upload_url.size();
  std::string url(upload_url.substr(0, path_end));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/preview" + std::string(upload_url.substr(path_end));
}

void upload_csv(std::string_view upload_url, const std::filesystem::path& file, std::string_view endpoint,
                const http::Options& options) {
  auto archive = zip_csv(file);
  http::Request request;
  request.method = "POST";
  request.url = upload_target(upload_url, endpoint);
  request.headers = {{"Content-Type", "application/zip"}};
  request.body.assign(archive.begin(), archive.end());
  http::raise_for_status(http::perform(request, options));
}

Uploader make_uploader(std::string upload_url, http::Options options, double timeout_seconds) {
  if (timeout_seconds > 0 && std::isfinite(timeout_seconds)) {
    // Capping at one day before the cast keeps huge values in range. Fractions of a millisecond
    // are cut, so 0.0005 s gives 0 and is raised to 1 ms below.
    auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_seconds, 86400.0) * 1000));
    limit = std::max(limit, std::chrono::milliseconds(1));
    options.total_timeout = limit;
    // The connect limit is only ever shortened, never extended.
    options.connect_timeout = std::min(options.connect_timeout, limit);
  }
  // The callable owns its URL and options, so it may outlive this call.
  return [url = std::move(upload_url), options = std::move(options)](const std::filesystem::path& file,
                                                                      std::string_view endpoint) {
    upload_csv(url, file, endpoint, options);
  };
}

}  // namespace device_gui
