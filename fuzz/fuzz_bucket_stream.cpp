// Bucket-stream packets from a hostile sensor: parsed, reassembled and cut into buckets, each
// bucket checked and its head unpacked; and Base64 payload slices decoded.
// Input: one byte of bucket size, then packets each preceded by its length byte.

#include <cstddef>
#include <cstdint>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/storage/bucket.hpp"

using namespace brivane_firmware_api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  ByteView input(data, size);
  std::size_t bucket_size = BUCKET_OVERHEAD + input[0];
  BucketStreamSplitter splitter(0, bucket_size);
  std::size_t offset = 1;
  while (offset < input.size()) {
    std::size_t length = input[offset++];
    ByteView raw = input.subspan(offset, std::min(length, input.size() - offset));
    offset += raw.size();
    if (!PacketBucketStream::probe(raw)) continue;
    PacketBucketStream packet;
    try {
      packet = PacketBucketStream::parse(raw);
    } catch (const InvalidValue&) {
      continue;
    }
    splitter.feed(packet);
    while (auto bucket = splitter.take_bucket()) {
      RawBucketCheck check = check_raw_bucket(*bucket);
      if (check.valid && check.payload.size() != check.head.psz) __builtin_trap();
    }
  }
  try {
    base64_decode(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const InvalidValue&) {
  }
  return 0;
}
