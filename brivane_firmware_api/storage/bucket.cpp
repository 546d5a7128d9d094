/*
 * Converts storage buckets between raw little-endian bytes and a BucketHead with its payload, and
 * cuts a packet stream back into whole buckets. Packing writes each CRC only after the bytes it
 * covers are in place; checking recomputes both and reports a mismatch as a flag, not an
 * exception. The splitter keeps one buffer with a read offset: feed appends a packet only when its
 * counter is the next one, and take_bucket copies out one bucket per call until too few bytes
 * remain.
 */
#include "brivane_firmware_api/storage/bucket.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/link/crc.hpp"

namespace brivane_firmware_api {

namespace {

// There is no bounds check: the caller makes sure that offset + size stays within data. The bytes
// 34 12 read as 0x1234.
std::uint64_t get_le(ByteView data, std::size_t offset, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint64_t>(data[offset + i]) << (8 * i);
  return value;
}

void put_le(Bytes& out, std::size_t offset, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

BucketHead unpack_bucket_head(ByteView raw) {
  if (raw.size() < BUCKET_HEAD_SIZE) {
    throw InvalidValue(fmt::format("bucket head too short ({}, should be >= {})", raw.size(), BUCKET_HEAD_SIZE));
  }
  BucketHead head;
  head.crc = static_cast<std::uint16_t>(get_le(raw, 0, 2));
  head.idh = static_cast<std::uint16_t>(get_le(raw, 2, 2));
  std::copy_n(raw.begin() + 4, 8, head.id.begin());
  head.psz = static_cast<std::uint16_t>(get_le(raw, 12, 2));
  head.type = static_cast<std::uint16_t>(get_le(raw, 14, 2));
  head.seq = get_le(raw, 16, 8);
  head.prev = get_le(raw, 24, 8);
  return head;
}

Bytes pack_bucket_head(const BucketHead& head) {
  Bytes out(BUCKET_HEAD_SIZE, 0);
  put_le(out, 2, head.idh, 2);
  std::copy(head.id.begin(), head.id.end(), out.begin() + 4);
  put_le(out, 12, head.psz, 2);
  put_le(out, 14, head.type, 2);
  put_le(out, 16, head.seq, 8);
  put_le(out, 24, head.prev, 8);
  // Comes last because the CRC covers bytes 2 to 31, which must be final by now.
  put_le(out, 0, crc16_calc(out, 2), 2);
  return out;
}

Bytes pack_bucket(const BucketHead& head, ByteView payload, std::size_t bucket_size) {
  if (bucket_size < BUCKET_OVERHEAD || payload.size() > bucket_size - BUCKET_OVERHEAD) {
    throw InvalidValue(fmt::format("payload of {} bytes does not fit a bucket of {} bytes", payload.size(), bucket_size));
  }
  // head.psz goes out as the caller set it; it is not derived from payload.size().
  Bytes out = pack_bucket_head(head);
  out.resize(bucket_size, 0xFF);
  std::copy(payload.begin(), payload.end(), out.begin() + BUCKET_HEAD_SIZE);
  std::size_t area = bucket_size - BUCKET_OVERHEAD;
  // The CRC takes in the 0xFF fill too. With a 4096-byte bucket the area is 4062 bytes and the CRC
  // sits at offset 4094.
  put_le(out, bucket_size - 2, crc16_calc(out, BUCKET_HEAD_SIZE, area), 2);
  return out;
}

RawBucketCheck check_raw_bucket(ByteView bucket) {
  if (bucket.size() < BUCKET_OVERHEAD) {
    throw InvalidValue(fmt::format("bucket too short ({}, should be >= {})", bucket.size(), BUCKET_OVERHEAD));
  }
  RawBucketCheck check;
  check.head = unpack_bucket_head(bucket);
  check.head_ok = crc16_calc(bucket, 2, BUCKET_HEAD_SIZE - 2) == check.head.crc;
  std::size_t area = bucket.size() - BUCKET_OVERHEAD;
  auto stored = static_cast<std::uint16_t>(get_le(bucket, bucket.size() - 2, 2));
  check.valid = check.head.psz <= area && crc16_calc(bucket, BUCKET_HEAD_SIZE, area) == stored;
  // The view points into `bucket`, which must outlive the result.
  if (check.head.psz <= area) check.payload = bucket.subspan(BUCKET_HEAD_SIZE, check.head.psz);
  return check;
}

BucketStreamSplitter::BucketStreamSplitter(std::uint8_t stream_id, std::size_t bucket_size)
    : _stream_id(stream_id), _bucket_size(bucket_size) {
  // A size of 0 would also make take_bucket hand out empty buckets without end.
  if (bucket_size < BUCKET_OVERHEAD) {
    throw InvalidValue(fmt::format("bucket size {} is below {}", bucket_size, BUCKET_OVERHEAD));
  }
}

BucketStreamSplitter::Fed BucketStreamSplitter::feed(const PacketBucketStream& packet) {
  if (packet.stream_id != _stream_id) return Fed::other_stream;
  // _expected stays as it is on a loss, so later packets are refused too unless one carries the
  // awaited counter.
  if (packet.counter != _expected) {
    _last_counter = packet.counter;
    return Fed::lost;
  }
  // The cast wraps the counter from 65535 to 0.
  _expected = static_cast<std::uint16_t>(packet.counter + 1);
  _ended = _ended || packet.is_end();
  _error = _error || packet.is_error();
  // Consumed bytes are dropped here, not in take_bucket: at no cost when all are used up,
  // otherwise only once more than 4096 have gathered, so the unread tail is not shifted for each
  // bucket.
  if (_offset > 0 && _offset == _buffer.size()) {
    _buffer.clear();
    _offset = 0;
  } else if (_offset > 4096) {
    _buffer.erase(_buffer.begin(), _buffer.begin() + static_cast<std::ptrdiff_t>(_offset));
    _offset = 0;
  }
  _buffer.insert(_buffer.end(), packet.data.begin(), packet.data.end());
  return Fed::taken;
}

std::optional<Bytes> BucketStreamSplitter::take_bucket() {
  if (_buffer.size() - _offset < _bucket_size) return std::nullopt;
  auto begin = _buffer.begin() + static_cast<std::ptrdiff_t>(_offset);
  Bytes bucket(begin, begin + static_cast<std::ptrdiff_t>(_bucket_size));
  _offset += _bucket_size;
  return bucket;
}

}  // namespace brivane_firmware_api
