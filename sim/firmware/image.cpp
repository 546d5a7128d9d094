/*
 * Builds and checks the simulated firmware images. make_firmware_image() lays down header, body
 * and hash, and firmware_image_version() takes them apart again; both use the same sha256() over
 * everything before the hash, so a built image verifies.
 */
#include "sim/firmware/image.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

Bytes sha256(ByteView data) {
  Bytes out(FIRMWARE_HASH_BYTES);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 || n != out.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  return out;
}

}  // namespace

Bytes make_firmware_image(std::string_view device_id, std::string_view version, std::size_t body_size) {
  Bytes image = {'T', 'V', 'F', 'W'};
  // The header keeps 16 characters at most, while the body below is seeded from the whole version
  // text.
  std::string v(version.substr(0, 16));
  v.resize(16, '\0');
  image.insert(image.end(), v.begin(), v.end());
  // A body that differs per sensor and version, like an image encrypted for one sensor.
  std::uint32_t x = 2166136261u;
  for (char c : device_id) x = (x ^ static_cast<std::uint8_t>(c)) * 16777619u;
  for (char c : version) x = (x ^ static_cast<std::uint8_t>(c)) * 16777619u;
  for (std::size_t i = 0; i < body_size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    image.push_back(static_cast<std::uint8_t>(x));
  }
  Bytes hash = sha256(image);
  image.insert(image.end(), hash.begin(), hash.end());
  return image;
}

std::optional<std::string> firmware_image_version(ByteView image) {
  // Has to come first, as the reads below rely on these 20 + 32 = 52 bytes. An image with an empty
  // body still passes.
  if (image.size() < FIRMWARE_HEADER_BYTES + FIRMWARE_HASH_BYTES) return std::nullopt;
  if (std::memcmp(image.data(), "TVFW", 4) != 0) return std::nullopt;
  ByteView signed_part = image.first(image.size() - FIRMWARE_HASH_BYTES);
  Bytes hash = sha256(signed_part);
  if (!std::equal(hash.begin(), hash.end(), image.end() - FIRMWARE_HASH_BYTES)) return std::nullopt;
  std::string version(reinterpret_cast<const char*>(image.data()) + 4, 16);
  // A version of 16 characters has no padding, so find() returns end() and nothing is erased.
  version.erase(std::find(version.begin(), version.end(), '\0'), version.end());
  return version;
}

std::string sha256_hex(ByteView data) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  Bytes hash = sha256(data);
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint8_t b = hash[i];
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

}  // namespace sim
