#pragma once
// The simulated back end: a fleet of simulated sensors behind virtual BLED112 dongles made in this
// process, so the tool and its demo run with no hardware. It behaves as the BLED112 back end does
// on the virtual dongles' ports: one job per dongle, each holding its dongle alone; every dongle
// hears every sensor, as several dongles on one desk do.

#include <cstddef>
#include <memory>
#include <optional>

#include "device_gui/backend/backend.hpp"

namespace sim {
class SensorFleet;
}

namespace device_gui {

struct SimFleetOptions {
  std::size_t sensors = 5;
  std::size_t dongles = 3;
  // Every this many sensors one is download-ready, with its recording stopped; the others cycle
  // through ready, logging (recording on) and standby. 0: none is download-ready.
  std::size_t download_ready_every = 3;
  // Buckets each sensor has recorded when the fleet starts: between half and all of them, as a
  // batch of sensors worn for different times holds; all of them each when not `varied_fill`
  // (benchmarks that compare runs of different fleet sizes).
  std::size_t recorded_buckets = 96;
  std::optional<std::uint32_t> seed;  // of the sensors' addresses and wearers
  bool varied_fill = true;
};

class SimBackend : public Bled112Backend {
 public:
  explicit SimBackend(std::optional<int> max_concurrent = std::nullopt, SimFleetOptions options = {});
  ~SimBackend() override;

  std::string name() const override { return "sim"; }
  std::string display_name() const override { return "simulated BLE dongles"; }

  sim::SensorFleet& fleet() { return *_fleet; }

 private:
  std::unique_ptr<sim::SensorFleet> _fleet;
};

}  // namespace device_gui
