#pragma once
// A virtual BLED112 dongle on a pseudo-terminal with simulated sensors that hold recordings and
// go on recording while they record, for trying the sample tool without hardware.

#include <cstddef>
#include <memory>
#include <string>

namespace sim {
class SensorFleet;
}

namespace brivane_firmware_api::sample {

class SimulatedDongle {
 public:
  explicit SimulatedDongle(std::size_t sensors = 2);
  ~SimulatedDongle();
  SimulatedDongle(const SimulatedDongle&) = delete;
  SimulatedDongle& operator=(const SimulatedDongle&) = delete;

  // The serial port the tool opens as its dongle.
  const std::string& port() const;
  sim::SensorFleet& fleet() { return *_fleet; }

 private:
  std::unique_ptr<sim::SensorFleet> _fleet;
};

}  // namespace brivane_firmware_api::sample
