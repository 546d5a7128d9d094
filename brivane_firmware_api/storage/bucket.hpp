#pragma once
// The raw storage bucket as it sits in the sensor's flash, and the pieces both readouts and the
// simulated storage share: the 32-byte head, the two CRC-16 checks (Base64 of payload slices is in
// core/bytes.hpp), and the splitter that cuts a bucket stream into buckets. Pure code, no threads.
//
//   BucketHead head = unpack_bucket_head(raw);          // InvalidValue when fewer than 32 bytes
//   RawBucketCheck c = check_raw_bucket(raw);           // head CRC, payload CRC, psz
//   BucketStreamSplitter s(stream_id, bucket_size);
//   s.feed(packet);                                     // counter checked, data appended
//   while (auto bucket = s.take_bucket()) ...           // whole buckets, in stream order
//
// Layout (little-endian): head CRC (2, over bytes 2..31), idh (2), id (8), psz (2), type (2),
// seq (8), prev (8); then the payload area (bucket size - 34 bytes, its first psz bytes the
// payload); then the payload CRC (2, over the whole payload area).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brivane_firmware_api/core/bytes.hpp"
#include "brivane_firmware_api/core/events.hpp"
#include "brivane_firmware_api/link/packet.hpp"

namespace brivane_firmware_api {

inline constexpr std::size_t BUCKET_HEAD_SIZE = 32;
inline constexpr const char* BUCKET_HEAD_FORMAT = "<HH8sHHQQ";
// Head plus payload CRC: the smallest bucket has an empty payload area.
inline constexpr std::size_t BUCKET_OVERHEAD = BUCKET_HEAD_SIZE + 2;
inline constexpr std::uint16_t PAYLOAD_TYPE_TIMESERIES = 0x0A01;

struct BucketHead {
  std::uint16_t crc = 0;
  std::uint16_t idh = 0;
  std::array<std::uint8_t, 8> id{};
  std::uint16_t psz = 0;
  std::uint16_t type = 0;
  std::uint64_t seq = 0;
  std::uint64_t prev = 0;
};

// Throws InvalidValue("bucket head too short (%d, should be >= 32)").
BucketHead unpack_bucket_head(ByteView raw);
// The 32 head bytes; the CRC field is computed over the others (head.crc is ignored).
Bytes pack_bucket_head(const BucketHead& head);
// A whole bucket of `bucket_size` bytes: head, payload, the rest of the area filled with 0xFF (as
// erased flash reads), payload CRC. InvalidValue when the payload does not fit.
Bytes pack_bucket(const BucketHead& head, ByteView payload, std::size_t bucket_size);

struct RawBucketCheck {
  BucketHead head;
  bool head_ok = false;  // the head CRC matches bytes 2..31
  bool valid = false;    // psz fits the payload area and the payload CRC matches
  ByteView payload;      // the first psz bytes of the area (empty when psz does not fit)
};

// Checks one raw bucket; its size is the bucket size. InvalidValue when it is smaller than the
// head and the payload CRC together.
RawBucketCheck check_raw_bucket(ByteView bucket);


// Reassembles the byte stream of one bucket stream from its packets and cuts it into buckets.
class BucketStreamSplitter {
 public:
  enum class Fed {
    taken,         // data appended
    other_stream,  // another stream id: ignored and not counted
    lost,          // counter other than expected: the stream is broken
  };

  // InvalidValue when `bucket_size` cannot hold a head and a payload CRC.
  BucketStreamSplitter(std::uint8_t stream_id, std::size_t bucket_size);

  Fed feed(const PacketBucketStream& packet);
  // The next whole bucket, or nothing until more data arrives.
  std::optional<Bytes> take_bucket();

  std::uint16_t expected_counter() const { return _expected; }
  // The counter of the last packet refused as `lost`.
  std::uint16_t last_counter() const { return _last_counter; }
  bool ended() const { return _ended; }
  bool error_seen() const { return _error; }
  // Bytes of an incomplete bucket still held.
  std::size_t leftover() const { return _buffer.size() - _offset; }
  std::size_t bucket_size() const { return _bucket_size; }

 private:
  std::uint8_t _stream_id;
  std::size_t _bucket_size;
  std::uint16_t _expected = 0;
  std::uint16_t _last_counter = 0;
  bool _ended = false;
  bool _error = false;
  Bytes _buffer;
  std::size_t _offset = 0;
};

}  // namespace brivane_firmware_api
