#pragma once
// The filter that takes the bucket-stream packets of a streamed signal-storage readout out of a
// packet pipe and hands them to the readout that subscribed. It sits in the channel's stack below
// the REST client (the client's channel builds it), so it lives with the other filters and the
// storage layer subscribes to it.

#include <memory>
#include <mutex>
#include <optional>

#include "brivane_firmware_api/core/blocking_queue.hpp"
#include "brivane_firmware_api/link/packet.hpp"
#include "brivane_firmware_api/link/packet_filters.hpp"

namespace brivane_firmware_api {

// Queue of a bucket-stream subscriber; std::nullopt tells that the link has ended.
using BucketStreamQueue = BlockingQueue<std::optional<PacketBucketStream>>;
// Hands bucket-stream packets to the one subscriber, or drops them when there is none.
class PacketBucketStreamRouter : public PacketFilter {
 public:
  using PacketFilter::PacketFilter;
  ~PacketBucketStreamRouter() override;

  // Makes `queue` the subscriber, replacing any earlier one.
  void subscribe(std::shared_ptr<BucketStreamQueue> queue);
  // Clears the subscriber if it is `queue`.
  void unsubscribe(const std::shared_ptr<BucketStreamQueue>& queue);

 protected:
  bool _take(const Event& event) override;
  void _on_shutdown() override;

 private:
  std::mutex _lock;
  std::shared_ptr<BucketStreamQueue> _subscriber;
};

}  // namespace brivane_firmware_api
