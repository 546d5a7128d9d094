#pragma once
// The simulated sensor's firmware image, as the fake device management server builds it and the
// simulated bootloader checks it: "TVFW", the version as 16 bytes of text padded with zeros, a
// body derived from the device id and the version, and the SHA-256 of everything before it.

#include <optional>
#include <string>
#include <string_view>

#include "brivane_firmware_api/core/bytes.hpp"

namespace sim {

using brivane_firmware_api::Bytes;
using brivane_firmware_api::ByteView;

inline constexpr std::size_t FIRMWARE_HEADER_BYTES = 20;
inline constexpr std::size_t FIRMWARE_HASH_BYTES = 32;

// An image of `body_size` body bytes for one sensor and version (the same arguments give the same
// bytes).
Bytes make_firmware_image(std::string_view device_id, std::string_view version, std::size_t body_size = 24'000);

// The version an intact image carries, or nullopt (too short, wrong magic, hash mismatch).
std::optional<std::string> firmware_image_version(ByteView image);

// The first 8 bytes of the SHA-256 of the bytes as lower-case hex: what "/fw" reports as "hash"
// (short, so the firmware description fits one link frame).
std::string sha256_hex(ByteView data);

}  // namespace sim
