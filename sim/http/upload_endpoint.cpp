/*
 * Runs an HttpServer with one POST route that stores each upload and then answers as the current
 * mode says. The setters change the mode under _mutex and the route reads it there, so a change
 * applies to uploads recorded after it. The constructor adds the route, starts the server and only
 * then builds the URL, because the port is known from start() on.
 */
#include "sim/http/upload_endpoint.hpp"

namespace sim {

UploadEndpoint::UploadEndpoint(const TestCertificate* certificate) : _server(certificate) {
  _server.route("POST", "/upload(/preview)?", [this](const HttpRequest& request) {
    Mode mode;
    int status;
    std::chrono::milliseconds stall;
    {
      // Mode and parameters are copied out so that a stalled answer does not hold _mutex and block
      // received() or the setters.
      std::lock_guard lock(_mutex);
      _received.push_back({request.path, request.header("Content-Type").value_or(""), request.body});
      mode = _mode;
      status = _status;
      stall = _stall;
    }
    switch (mode) {
      case Mode::error:
        return HttpReply::text("upload refused", status);
      case Mode::stall:
        _server.stall(stall);
        return HttpReply::json({{"stored", true}});
      case Mode::garbage:
        // The explicit length of 8 keeps the leading zero byte, which would otherwise end the
        // string at once.
        return HttpReply::text(std::string("\x00\xff<html>", 8), 200, "application/octet-stream");
      case Mode::accept:
        break;
    }
    return HttpReply::json({{"stored", true}});
  });
  _server.start();
  _url = _server.base_url() + "/upload";
}

// Joins the server before _received and _mutex, which the route uses, are destroyed.
UploadEndpoint::~UploadEndpoint() { _server.stop(); }

std::string UploadEndpoint::url() const { return _url; }

std::vector<UploadEndpoint::Received> UploadEndpoint::received() const {
  std::lock_guard lock(_mutex);
  return _received;
}

void UploadEndpoint::accept() {
  std::lock_guard lock(_mutex);
  _mode = Mode::accept;
}

void UploadEndpoint::answer_status(int status) {
  std::lock_guard lock(_mutex);
  _mode = Mode::error;
  _status = status;
}

void UploadEndpoint::stall(std::chrono::milliseconds limit) {
  std::lock_guard lock(_mutex);
  _mode = Mode::stall;
  _stall = limit;
}

void UploadEndpoint::answer_garbage() {
  std::lock_guard lock(_mutex);
  _mode = Mode::garbage;
}

void UploadEndpoint::refuse() { _server.stop(); }

}  // namespace sim
