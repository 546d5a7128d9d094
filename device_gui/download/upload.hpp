#pragma once
// The zipped copy of a saved CSV file, posted to the upload endpoint.
//
//   Bytes zip = zip_csv(path);                          // one deflated entry: the file's own name
//   upload_csv(url, path, "cbta:h", {});                 // POST to url + "/preview"
//   options.upload = make_uploader(url, http_options);   // for the download job

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "brivane_firmware_api/cloud/http.hpp"
#include "device_gui/download/download_job.hpp"

namespace device_gui {

// A ZIP archive (deflate) in memory holding `file` under its own name, never under its folders.
// std::runtime_error when the file cannot be read or the archive not built.
std::vector<unsigned char> zip_csv(const std::filesystem::path& file);

// Where a file of `endpoint` goes: the upload URL, with "/preview" added to its path for preview
// files ("https://h/up?x=1" -> "https://h/up/preview?x=1").
std::string upload_target(std::string_view upload_url, std::string_view endpoint);

// Posts the zipped file as the raw body. HttpStatusError for an answer of 400 and above (with its
// status text), HttpError / HttpTimeout when there is no answer.
void upload_csv(std::string_view upload_url, const std::filesystem::path& file, std::string_view endpoint,
                const brivane_firmware_api::http::Options& options);

// Each upload may take `timeout_seconds` (connecting included); 0 keeps the time-outs of `options`.
Uploader make_uploader(std::string upload_url, brivane_firmware_api::http::Options options, double timeout_seconds = 0);

}  // namespace device_gui
