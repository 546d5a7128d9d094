#pragma once
// A fake upload endpoint for downloaded recordings, on 127.0.0.1 (http, or https with a test
// certificate): it keeps every file posted to "/upload" and "/upload/preview", and can answer
// an error status, stall, answer garbage, or refuse connections.
//
//   UploadEndpoint endpoint(&certificate);   // started
//   options.upload = make_uploader(endpoint.url(), {.ca_bundle = certificate.ca_file()});
//   endpoint.received();                     // what arrived, in order

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "sim/http/http_server.hpp"

namespace sim {

class UploadEndpoint {
 public:
  enum class Mode { accept, error, stall, garbage };

  explicit UploadEndpoint(const TestCertificate* certificate = nullptr);
  ~UploadEndpoint();

  // The upload URL: base URL followed by "/upload".
  std::string url() const;

  struct Received {
    std::string path;
    std::string content_type;
    std::string body;
  };
  std::vector<Received> received() const;

  void accept();
  // Every upload answered with this status.
  void answer_status(int status);
  // Every upload held this long before it is answered.
  void stall(std::chrono::milliseconds limit);
  // Every upload answered 200 with a body that is no answer of an upload endpoint.
  void answer_garbage();
  // Stops listening: connections are refused from now on.
  void refuse();

 private:
  HttpServer _server;
  std::string _url;
  mutable std::mutex _mutex;
  Mode _mode = Mode::accept;
  int _status = 200;
  std::chrono::milliseconds _stall{0};
  std::vector<Received> _received;
};

}  // namespace sim
