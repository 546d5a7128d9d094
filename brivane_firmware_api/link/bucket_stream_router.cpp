#include "brivane_firmware_api/link/bucket_stream_router.hpp"

#include "brivane_firmware_api/core/log.hpp"

namespace brivane_firmware_api {

namespace {

Logger& bucket_stream_log() { return get_logger("brivane.device.bucket_stream"); }

}  // namespace

PacketBucketStreamRouter::~PacketBucketStreamRouter() { _join(); }

void PacketBucketStreamRouter::subscribe(std::shared_ptr<BucketStreamQueue> queue) {
  std::lock_guard lock(_lock);
  _subscriber = std::move(queue);
}

void PacketBucketStreamRouter::unsubscribe(const std::shared_ptr<BucketStreamQueue>& queue) {
  std::lock_guard lock(_lock);
  if (_subscriber == queue) _subscriber.reset();
}

bool PacketBucketStreamRouter::_take(const Event& event) {
  if (event.meta != Transmission::META_INCOMING || !PacketBucketStream::probe(event.data)) return false;
  std::optional<PacketBucketStream> packet;
  try {
    packet = PacketBucketStream::parse(event.data);
  } catch (const InvalidValue& e) {
    bucket_stream_log().warning("dropping malformed bucket stream packet: {}", e.what());
    return true;
  }
  std::shared_ptr<BucketStreamQueue> subscriber;
  {
    std::lock_guard lock(_lock);
    subscriber = _subscriber;
  }
  if (subscriber) subscriber->push(std::move(packet));
  return true;
}

void PacketBucketStreamRouter::_on_shutdown() {
  std::shared_ptr<BucketStreamQueue> subscriber;
  {
    std::lock_guard lock(_lock);
    subscriber = _subscriber;
  }
  if (subscriber) subscriber->push(std::nullopt);
}

}  // namespace brivane_firmware_api
