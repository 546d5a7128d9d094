// The zipped copy of a saved file and its upload: the archive's one deflated entry under the
// file's own name, the POST to the upload URL or its "/preview", over http and https, and every
// way an endpoint can fail, none of which costs the saved file.

#include <gtest/gtest.h>

#include <zip.h>

#include <atomic>

#include <fmt/format.h>

#include "device_gui/download/upload.hpp"
#include "sim/http/certificate.hpp"
#include "sim/http/upload_endpoint.hpp"
#include "tests/device_gui/download_fixture.hpp"

using namespace device_gui;
using namespace brivane_firmware_api;
using brivane_test::fresh_folder;
using brivane_test::LinkedSensor;
using brivane_test::RecordingNotes;
namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string name;
  int compression = -1;
  std::string content;
};

// The entries of a ZIP archive in memory.
std::vector<Entry> unzip(const std::string& archive) {
  zip_error_t error;
  zip_error_init(&error);
  // The third argument, 0, tells libzip not to free the buffer. It still belongs to the caller's
  // string, which has to live until the archive is closed.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (za == nullptr) {
    // When opening fails, the source still belongs to the caller and is freed here. After a
    // successful open the archive owns it, and zip_close releases it.
    zip_source_free(source);
    zip_error_fini(&error);
    throw std::runtime_error("not a ZIP archive");
  }
  std::vector<Entry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &stat);
    // The string is made as long as the uncompressed entry first, so zip_fread can write straight
    // into it.
    Entry e{stat.name, static_cast<int>(stat.comp_method), std::string(stat.size, '\0')};
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, e.content.data(), e.content.size());
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_close(za);
  zip_error_fini(&error);
  return out;
}

fs::path sample_file(const std::string& name) {
  auto folder = fresh_folder("upload-file");
  fs::path path = folder / name;
  std::ofstream out(path);
  out << "sep=,\n";
  // The 2000 rows differ only in their last number, so they compress very well. The size check on
  // the archive relies on that.
  for (int i = 0; i < 2000; ++i) out << "2023-05-04 12:30:15.12,1683203415123000," << i << "\n";
  return path;
}

}  // namespace

TEST(DownloadUpload, ArchiveHoldsTheFileUnderItsOwnNameDeflated) {
  fs::path file = sample_file("2023-05-04T12-30-15.123Z_C0FFEE012345.csv");
  auto archive = zip_csv(file);
  std::string bytes(archive.begin(), archive.end());
  auto entries = unzip(bytes);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "2023-05-04T12-30-15.123Z_C0FFEE012345.csv");
  EXPECT_EQ(entries[0].compression, ZIP_CM_DEFLATE);
  EXPECT_EQ(entries[0].content, brivane_test::read_file(file));
  // An entry that was merely stored would be at least as large as the file, so being under a
  // quarter of it shows that the data really was compressed.
  EXPECT_LT(bytes.size(), entries[0].content.size() / 4);

  EXPECT_EQ(upload_target("https://up.example/data", "cbta:d"), "https://up.example/data");
  // The slash at the end of the base URL is taken off before "/preview" is added, so no double
  // slash appears.
  EXPECT_EQ(upload_target("https://up.example/data/", "cbta:h"), "https://up.example/data/preview");
  EXPECT_THROW(zip_csv(file.parent_path() / "missing.csv"), std::runtime_error);
}

TEST(DownloadUpload, EveryKindOfEndpointFailureIsAnErrorWithItsReason) {
  // Declared before the endpoint that gets a pointer to it, and therefore destroyed after it.
  sim::TestCertificate certificate;
  fs::path file = sample_file("f.csv");
  http::Options options;
  options.ca_bundle = certificate.ca_file().string();
  options.connect_timeout = std::chrono::milliseconds(2000);
  // Far shorter than the 5000 ms stall below, so the stalled upload ends by timeout after about
  // 400 ms.
  options.total_timeout = std::chrono::milliseconds(400);

  sim::UploadEndpoint endpoint(&certificate);
  upload_csv(endpoint.url(), file, "cbta:h", options);
  ASSERT_EQ(endpoint.received().size(), 1u);
  EXPECT_EQ(endpoint.received()[0].path, "/upload/preview");
  EXPECT_EQ(endpoint.received()[0].content_type, "application/zip");
  EXPECT_EQ(unzip(endpoint.received()[0].body).at(0).name, "f.csv");

  // 200 with a body nobody understands: the file arrived, that is all an upload asks.
  endpoint.answer_garbage();
  EXPECT_NO_THROW(upload_csv(endpoint.url(), file, "cbta:d", options));

  endpoint.answer_status(507);
  // A plain EXPECT_THROW would check the type alone, but the status and the text matter too.
  // ADD_FAILURE reports the case where nothing is thrown.
  try {
    upload_csv(endpoint.url(), file, "cbta:d", options);
    ADD_FAILURE() << "507 accepted";
  } catch (const http::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 507);
    EXPECT_NE(std::string(e.what()).find("507 Server Error"), std::string::npos) << e.what();
  }
  endpoint.stall(std::chrono::milliseconds(5000));
  EXPECT_THROW(upload_csv(endpoint.url(), file, "cbta:d", options), http::HttpTimeout);

  // A certificate nobody trusts.
  http::Options untrusted = options;
  untrusted.ca_bundle.clear();
  // Ends the stall set before, so that the missing trust in the certificate is the only reason
  // left for the upload to fail.
  endpoint.accept();
  EXPECT_THROW(upload_csv(endpoint.url(), file, "cbta:d", untrusted), http::HttpError);

  endpoint.refuse();
  EXPECT_THROW(upload_csv(endpoint.url(), file, "cbta:d", options), http::HttpError);
}

// "/preview" belongs to the path, never to the query; credentials in the URL show in no message;
// the uploader's own time-out bounds each upload.
TEST(DownloadUpload, PreviewPathCredentialsAndTimeOut) {
  struct Target {
    const char* url;
    const char* endpoint;
    const char* target;
  } targets[] = {
      {"https://h/up?x=1", "cbta:h", "https://h/up/preview?x=1"},
      {"https://h/up/?x=1#f", "cbta:h", "https://h/up/preview?x=1#f"},
      {"https://h/up?x=1", "cbta:d", "https://h/up?x=1"},
      {"https://u:p@h/up", "cbta:h", "https://u:p@h/up/preview"},
  };
  for (const auto& t : targets) EXPECT_EQ(upload_target(t.url, t.endpoint), t.target) << t.url;

  sim::TestCertificate certificate;
  fs::path file = sample_file("g.csv");
  http::Options options;
  options.ca_bundle = certificate.ca_file().string();
  sim::UploadEndpoint endpoint(&certificate);
  std::string url = endpoint.url();
  std::string with_secret = url.substr(0, url.find("://") + 3) + "uploader:s3cret@" + url.substr(url.find("://") + 3) + "?key=k1";

  make_uploader(with_secret, options)(file, "cbta:h");
  ASSERT_EQ(endpoint.received().size(), 1u);
  EXPECT_EQ(endpoint.received()[0].path, "/upload/preview");

  endpoint.answer_status(507);
  try {
    make_uploader(with_secret, options)(file, "cbta:h");
    ADD_FAILURE() << "507 accepted";
  } catch (const http::HttpStatusError& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("k1"), std::string::npos) << e.what();
  }

  // The endpoint holds the upload far longer than the uploader's time-out; the options' own
  // time-out would wait for it.
  options.total_timeout = std::chrono::minutes(2);
  endpoint.stall(std::chrono::seconds(60));
  EXPECT_THROW(make_uploader(url, options, 0.3)(file, "cbta:d"), http::HttpTimeout);
}

TEST(DownloadUpload, DownloadUploadsAfterSavingAndAFailingEndpointCostsNothing) {
  sim::UploadEndpoint endpoint;  // plain http
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool uploaded;
  };
  const Case cases[] = {
      {"accepting", [&] { endpoint.accept(); }, true},
      {"answering 500", [&] { endpoint.answer_status(500); }, false},
      {"stalling", [&] { endpoint.stall(std::chrono::milliseconds(5000)); }, false},
      {"refusing", [&] { endpoint.refuse(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    std::size_t before = endpoint.received().size();
    LinkedSensor linked;
    linked.sensor.storage().record(8);
    linked.sensor.set_status(DeviceStatus::DOWNLOAD_READY);
    auto folder = fresh_folder("upload-download");
    RecordingNotes notes;
    DownloadOptions options;
    options.save_folder = folder;
    options.zone = date::locate_zone("UTC");
    options.sleep = [](std::chrono::duration<double>) {};
    http::Options http_options;
    http_options.total_timeout = std::chrono::milliseconds(400);
    options.upload = make_uploader(endpoint.url(), http_options);
    DownloadDevice device{"TAVO 0001", "C0:FF:EE:01:23:45", [&] { return linked.connect(); }, nullptr};
    SequentialRunner runner;
    DownloadRun run = run_download({device}, false, options, notes, runner);
    // A requested upload that failed is no success, but it never costs the saved file.
    EXPECT_EQ(run.all_saved(), c.uploaded) << notes.all();
    for (const auto* results : {&run.preview, &run.logging}) {
      EXPECT_EQ(results->at(0).outcome, DeviceOutcome::saved) << notes.all();
      EXPECT_EQ(results->at(0).upload_error.empty(), c.uploaded);
    }
    EXPECT_EQ(brivane_test::files_in(folder).size(), 2u);
    EXPECT_EQ(linked.sensor.status(), DeviceStatus::READY);
    EXPECT_EQ(notes.has("Uploaded data to server."), c.uploaded) << notes.all();
    EXPECT_EQ(notes.has_prefix("Upload failed: "), !c.uploaded) << notes.all();
    if (c.uploaded) {
      auto received = endpoint.received();
      ASSERT_EQ(received.size(), before + 2);
      EXPECT_EQ(received[before].path, "/upload/preview");
      EXPECT_EQ(received[before + 1].path, "/upload");
      auto entry = unzip(received[before + 1].body).at(0);
      EXPECT_EQ(entry.content, brivane_test::read_file(*run.logging.at(0).file));
      EXPECT_EQ(entry.name, run.logging.at(0).file->filename().string());
    }
  }
}
