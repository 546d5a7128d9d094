#pragma once
// Filters stacked on a packet pipe: each wraps a transmission, takes the packets that are its own
// and passes the rest on. The log filter writes the device's log entries into the application
// log; the bucket-stream router (bucket_stream_router.hpp) is the other one.

#include <memory>

#include "brivane_firmware_api/core/events.hpp"
#include "brivane_firmware_api/link/transmission.hpp"

namespace brivane_firmware_api {

// Base of the filters: wraps a transmission, drains it on a consumer thread and passes on
// what it does not take for itself.
class PacketFilter : public Transmission {
 public:
  explicit PacketFilter(std::shared_ptr<Transmission> transmission);
  ~PacketFilter() override;
  PacketFilter(const PacketFilter&) = delete;
  PacketFilter& operator=(const PacketFilter&) = delete;

  // Starts the wrapped transmission, then the consumer thread.
  void start() override;
  // Closes the wrapped transmission; this filter's sequence ends after the wrapped one has.
  void close() override;
  void push(ByteView packet) override;
  EventSequence event_source() override;

  const std::shared_ptr<Transmission>& transmission() const { return _transmission; }

 protected:
  Transmission* wrapped() const override { return _transmission.get(); }
  // Takes the event for itself (true) or lets it pass (false). May throw; the consumer logs it.
  virtual bool _take(const Event& event) = 0;
  virtual void _on_shutdown() {}
  // Waits for the consumer thread; derived destructors call it before their members go.
  void _join();

 private:
  std::shared_ptr<Transmission> _transmission;
  std::shared_ptr<EventQueue> _queue = std::make_shared<EventQueue>();
  EventConsumerThread _consumer;
};

// Writes the device's log packets into the loggers "device:log" and "brivane.device.log"
// (both held at ERROR from the start).
class PacketLogFilter : public PacketFilter {
 public:
  using PacketFilter::PacketFilter;
  ~PacketLogFilter() override;

 protected:
  bool _take(const Event& event) override;
};

}  // namespace brivane_firmware_api
