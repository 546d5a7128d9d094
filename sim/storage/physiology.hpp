#pragma once
// What a simulated wearer's body does over a day, and how a sensor stores it: the recordings of
// the simulated sensors look like a person's (a daily rhythm of the core temperature, bouts of
// activity that raise heart rate and, slower, the core temperature, skin and ambient below the
// core, a heat flux that follows their difference, a battery running down, gravity on one axis).
//
// Everything is a pure function of the wearer's seed and the instant, so two readouts of the same
// sensor, or two simulated fleets from one seed, hold byte-identical recordings.
//
//   Body body = body_at({.seed = 7, .since_us = start}, time_us);
//   body.core_c;                                   // about 36.5 to 38.5
//   stored_value(SimSignal::core_mc_u16, body);    // what a sensor of storage format 1 keeps

#include <cstdint>
#include <vector>

#include "brivane_firmware_api/core/json.hpp"

namespace sim {

struct Wearer {
  std::uint64_t seed = 0;
  std::int64_t since_us = 0;  // when the battery was last charged (the recording's start)
};

// The body and the sensor at one instant.
struct Body {
  double core_c = 0;          // core body temperature
  double skin_c = 0;          // the skin under the sensor
  double outer_c = 0;         // the sensor's outer face
  double ambient_c = 0;
  double heat_flux_wm2 = 0;   // from the skin through the sensor, positive outwards
  double heart_rate_bpm = 0;
  double battery_mv = 0;
  double accel_g[3] = {0, 0, 0};
  double activity = 0;        // 0 at rest .. 1 at the hardest exercise of the day
  bool asleep = false;
};

Body body_at(const Wearer& wearer, std::int64_t time_us);

// One stored column of a sensor's recording: the quantity and how the firmware encodes it.
enum class SimSignal {
  hf_counts,        // heat flux through the first element, ADC counts
  hf1_counts,       // the second element
  skin_mc,          // skin temperature, m°C
  skin_mc_u16,      // m°C in 16 bits (read back as unsigned)
  skin_packed,      // (m°C - 24536) / 2: the 16-bit logging layout
  skin_dmc,         // m°C / 10: the 16-bit preview layout
  outer_mc,         // the outer face, m°C
  core_mc,          // core temperature, m°C
  core_mc_u16,      // m°C in 16 bits (read back as unsigned)
  heart_rate,       // bpm
  heat_flux,        // W/m²
  accel_x,          // 1/64 g
  accel_y,
  accel_z,
  accel_x_y,        // x in the high byte, y in the low byte, each a signed 1/64 g
  accel_z_battery,  // z in the high byte, (battery mV - 2500) / 10 in the low byte
  battery_mv,
  status,           // the firmware's status bits: none set in a healthy recording
};

std::int64_t stored_value(SimSignal signal, const Body& body);

// Current values as "/cbta/data/curr" gives them for a storage format (0: temperatures in m°C,
// 1: the skin temperature in 1/100 °C).
brivane_firmware_api::Json current_data(int storage_format, const Body& body);

}  // namespace sim
