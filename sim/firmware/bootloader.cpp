#include "sim/firmware/bootloader.hpp"

#include <fmt/format.h>

#include "brivane_firmware_api/storage/bucket.hpp"

namespace sim {

using brivane_firmware_api::BadRequestError;
using brivane_firmware_api::HandlerArgs;
using brivane_firmware_api::Json;
using brivane_firmware_api::NotFoundError;
using brivane_firmware_api::RequestErrorInfo;
using brivane_firmware_api::RestModule;
using brivane_firmware_api::ServerError;
using brivane_firmware_api::UnavailableError;

namespace {

// A channel id of digits is the server's number; anything else (an older sensor's name) is text.
Json channel_json(const std::string& channel) {
  const bool number = !channel.empty() && channel.size() < 10 && channel.find_first_not_of("0123456789") == std::string::npos;
  return number ? Json(std::stol(channel)) : Json(channel);
}

// A status the REST server answers as it is (500 has no class of its own). The reason stays in
// the sensor's log: an answer carries only its code.
[[noreturn]] void fail(int status, const std::string& message) {
  throw ServerError(RequestErrorInfo{message, {}, {}, status, std::to_string(status) + " " + message});
}

}  // namespace

// The starting hash comes from an image with the default body size, so flashing an image built
// with the same arguments gives the same hash again.
SimulatedBootloader::SimulatedBootloader(FirmwareDescription description, BootloaderOptions options)
    : _description(std::move(description)),
      _options(std::move(options)),
      _hash(sha256_hex(make_firmware_image(_description.devid, _description.version))),
      _refusals_left(_options.faults.refuse_times) {
  _build_module();
}

void SimulatedBootloader::set_link_dropper(std::function<void()> dropper) {
  std::lock_guard lock(_mutex);
  _dropper = std::move(dropper);
}

void SimulatedBootloader::set_chunk_hook(std::function<void(std::int64_t offset)> hook) {
  std::lock_guard lock(_mutex);
  _chunk_hook = std::move(hook);
}

// Arms the refusals and the single link drop anew but keeps _bytes_since_erase: with 300 bytes
// already written and a drop set at 256, the next accepted chunk cuts the link.
void SimulatedBootloader::set_faults(BootloaderFaults faults) {
  std::lock_guard lock(_mutex);
  _options.faults = std::move(faults);
  _refusals_left = _options.faults.refuse_times;
  _dropped = false;
}

std::string SimulatedBootloader::version() const {
  std::lock_guard lock(_mutex);
  return _description.version;
}

std::string SimulatedBootloader::hash() const {
  std::lock_guard lock(_mutex);
  return _hash;
}

Bytes SimulatedBootloader::flashed_image() const {
  std::lock_guard lock(_mutex);
  return _flashed;
}

// Gaps between chunks read as 0xFF. A flash leaves these bytes in place until the next erase.
Bytes SimulatedBootloader::staged_image() const {
  std::lock_guard lock(_mutex);
  return Bytes(_flash.begin(), _flash.begin() + _staged_end);
}

int SimulatedBootloader::erase_count() const {
  std::lock_guard lock(_mutex);
  return _erase_count;
}

int SimulatedBootloader::flash_count() const {
  std::lock_guard lock(_mutex);
  return _flash_count;
}

std::vector<std::pair<std::int64_t, std::int64_t>> SimulatedBootloader::chunk_writes() const {
  std::lock_guard lock(_mutex);
  return _chunks;
}

// The caller holds _mutex. No timer ends an erase: it is over once the clock reaches _erase_done.
bool SimulatedBootloader::_erasing_locked() const {
  return _erased && std::chrono::steady_clock::now() < _erase_done;
}

void SimulatedBootloader::_build_module() {
  _module = std::make_shared<RestModule>("sim.firmware", "SimulatedBootloader");
  RestModule& m = *_module;

  m.route("read_fw", "/fw", "R", [this](const HandlerArgs&) {
    std::lock_guard lock(_mutex);
    return Json{{"info", !_options.faults.no_bootloader},
                {"factory", _options.faults.factory},
                {"model", _description.model},
                {"bl", _description.bl},
                {"devid", _description.devid},
                {"channel", channel_json(_description.channel)},
                {"hash", _hash},
                {"version", _description.version},
                {"key", _description.key}};
  });

  m.route("read_fw_control", "/fw/control", "R", [this](const HandlerArgs&) {
    std::lock_guard lock(_mutex);
    if (_options.faults.no_bootloader) throw NotFoundError("no bootloader");
    std::int64_t max_chunk = _options.faults.reported_max_chunk_size.value_or(_options.max_chunk_size);
    return Json{{"state", _erasing_locked() ? "erasing" : (_erased ? "ready" : "idle")}, {"max_chunk_size", max_chunk}};
  });

  m.route("update_fw_control", "/fw/control", "U", [this](const HandlerArgs& args) {
    const Json& body = *args.body;
    if (!body.is_object() || !body.contains("state") || !body["state"].is_string()) {
      throw BadRequestError("expected a text \"state\"");
    }
    std::string state = body["state"].get<std::string>();
    std::lock_guard lock(_mutex);
    if (_options.faults.no_bootloader) throw NotFoundError("no bootloader");
    if (state == "erasing") {
      _flash.assign(static_cast<std::size_t>(_options.flash_size), 0xFF);
      _written.assign(_flash.size(), false);
      _staged_end = 0;
      _bytes_since_erase = 0;
      _erased = true;
      _erase_done = std::chrono::steady_clock::now() + _options.erase_time;
      ++_erase_count;
      return Json();
    }
    if (state == "flash") {
      if (_options.faults.refuse_flash) fail(500, "flash failed");
      if (!_erased || _erasing_locked()) throw BadRequestError("nothing to flash");
      for (std::int64_t i = 0; i < _staged_end; ++i) {
        if (!_written[static_cast<std::size_t>(i)]) throw BadRequestError(fmt::format("byte {} was never written", i));
      }
      Bytes image(_flash.begin(), _flash.begin() + _staged_end);
      auto version = firmware_image_version(image);
      if (!version) throw BadRequestError("the image does not verify");
      // A good image runs after the flash; a bad one leaves the old firmware running.
      _flashed = image;
      _description.version = *version;
      _hash = sha256_hex(image);
      _erased = false;
      ++_flash_count;
      return Json();
    }
    throw BadRequestError("unknown state " + state);
  });

  m.route("update_fw_chunk", "/fw/#offset/#length", "U", [this](const HandlerArgs& args) {
    std::int64_t offset = args.index("offset");
    std::int64_t length = args.index("length");
    std::function<void(std::int64_t)> hook;
    {
      std::lock_guard lock(_mutex);
      hook = _chunk_hook;
    }
    if (hook) hook(offset);
    const Json& body = *args.body;
    if (!body.is_object() || !body.contains("d") || !body["d"].is_string()) throw BadRequestError("expected a text \"d\"");
    Bytes data = brivane_firmware_api::base64_decode(body["d"].get<std::string>());
    std::function<void()> drop;
    {
      std::lock_guard lock(_mutex);
      if (_options.faults.no_bootloader) throw NotFoundError("no bootloader");
      if (!_erased || _erasing_locked()) throw BadRequestError("not erased");
      if (static_cast<std::int64_t>(data.size()) != length) throw BadRequestError("length mismatch");
      if (length <= 0 || length > _options.max_chunk_size) throw BadRequestError("chunk too long");
      if (offset < 0 || offset + length > _options.flash_size) throw BadRequestError("chunk beyond the flash");
      if (_options.faults.refuse_chunk_at == offset && _refusals_left > 0) {
        --_refusals_left;
        throw UnavailableError("chunk refused");
      }
      std::copy(data.begin(), data.end(), _flash.begin() + offset);
      for (std::int64_t i = offset; i < offset + length; ++i) _written[static_cast<std::size_t>(i)] = true;
      _staged_end = std::max(_staged_end, offset + length);
      _bytes_since_erase += length;
      _chunks.emplace_back(offset, length);
      if (_options.faults.drop_link_after_bytes && !_dropped && _bytes_since_erase >= *_options.faults.drop_link_after_bytes) {
        _dropped = true;
        drop = _dropper;
      }
    }
    if (drop) drop();
    return Json();
  });
}

}  // namespace sim
