// The device-management-server client fed arbitrary answers: every request of an operation gets
// the fuzzer's bytes as a JSON body (status and content type from the first bytes). Anything but
// a clean error is a fault.

#include <cstddef>
#include <cstdint>
#include <string>

#include "brivane_firmware_api/cloud/dms.hpp"

using namespace brivane_firmware_api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const long statuses[] = {200, 201, 302, 403, 404, 409, 422, 500, 503, 600};
  long status = statuses[data[0] % 10];
  bool json = (data[1] & 1) != 0;
  std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  DmsOptions options;
  options.sleep = [](std::chrono::milliseconds) {};
  int calls = 0;
  options.perform = [&](const http::Request& request, const http::Options&) {
    if (++calls > 40) throw http::HttpError("enough", request.url);
    http::Response r;
    r.status = status;
    r.reason = "Reason";
    r.url = request.url;
    r.body = body;
    r.headers = {{"Content-Type", json ? "application/json" : "text/html"}};
    return r;
  };
  DeviceManagementServerApi api("token", "https://dms.example.test/api/v1/", options);
  FirmwareImageQuery query;
  query.device_id = "D";
  auto attempt = [](auto&& operation) {
    try {
      operation();
    } catch (const std::exception&) {
    }
  };
  attempt([&] { api.download_update_firmware_image(query); });
  attempt([&] { api.channel_list(); });
  attempt([&] { api.get_settings("D", std::string("M")); });
  attempt([&] { api.firmware_list("stable"); });
  return 0;
}
