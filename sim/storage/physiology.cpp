#include "sim/storage/physiology.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim {

namespace {

constexpr std::int64_t MINUTE_US = 60'000'000;
constexpr std::int64_t HOUR_US = 60 * MINUTE_US;
constexpr std::int64_t DAY_US = 24 * HOUR_US;
// Activity is planned in slots of an hour and a half: in each waking slot a bout may start.
constexpr std::int64_t SLOT_US = 90 * MINUTE_US;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t hash(std::uint64_t seed, std::int64_t a, std::uint64_t b) {
  return mix(mix(seed ^ mix(static_cast<std::uint64_t>(a))) ^ b);
}

// Measurement noise in -1..1, peaked at 0, the same for the same wearer, instant and quantity.
double noise(const Wearer& wearer, std::int64_t time_us, std::uint64_t quantity) {
  std::uint64_t h = hash(wearer.seed, time_us, quantity);
  double a = static_cast<double>(h & 0xFFFFFFFFu) / 4294967295.0;
  double b = static_cast<double>(h >> 32) / 4294967295.0;
  return a + b - 1.0;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

double hour_of_day(std::int64_t time_us) {
  std::int64_t in_day = time_us - floor_div(time_us, DAY_US) * DAY_US;
  return static_cast<double>(in_day) / static_cast<double>(HOUR_US);
}

bool asleep_at(std::int64_t time_us) {
  double hour = hour_of_day(time_us);
  return hour >= 23.0 || hour < 7.0;
}

double smoothstep(double x) {
  x = std::clamp(x, 0.0, 1.0);
  return x * x * (3 - 2 * x);
}

struct Bout {
  std::int64_t start_us = 0;
  std::int64_t end_us = 0;
  double intensity = 0;
};

// The bout planned in slot k, if any: only in slots that begin while the wearer is awake.
bool bout_in_slot(const Wearer& wearer, std::int64_t k, Bout& bout) {
  std::int64_t slot_start = k * SLOT_US;
  double hour = hour_of_day(slot_start);
  if (hour < 8.0 || hour > 21.0) return false;
  std::uint64_t h = hash(wearer.seed, k, 0xB0B);
  if (h % 100 >= 60) return false;
  bout.start_us = slot_start + static_cast<std::int64_t>((h >> 8) % 40) * MINUTE_US;
  bout.end_us = bout.start_us + (12 + static_cast<std::int64_t>((h >> 16) % 40)) * MINUTE_US;
  bout.intensity = 0.25 + static_cast<double>((h >> 24) % 76) / 100.0;
  return true;
}

// How hard the wearer is working at t, seen through a ramp of that length after a delay: heart
// rate follows within minutes, the core temperature a quarter of an hour later and slowly.
double activity(const Wearer& wearer, std::int64_t time_us, std::int64_t ramp_us, std::int64_t delay_us) {
  std::int64_t t = time_us - delay_us;
  std::int64_t k = floor_div(t, SLOT_US);
  double level = 0;
  // A bout lasts at most an hour and ends its ramp within the next two slots.
  for (std::int64_t slot = k - 2; slot <= k; ++slot) {
    Bout bout;
    if (!bout_in_slot(wearer, slot, bout)) continue;
    double up = smoothstep(static_cast<double>(t - bout.start_us) / static_cast<double>(ramp_us));
    double down = 1.0 - smoothstep(static_cast<double>(t - bout.end_us) / static_cast<double>(ramp_us));
    level = std::max(level, bout.intensity * std::min(up, down));
  }
  return level;
}

std::int64_t wrap16(std::int64_t v) { return v >= 32768 ? v - 65536 : v; }

std::int64_t signed_byte(double g) { return std::clamp<std::int64_t>(std::lround(g * 64.0), -128, 127); }

std::int64_t battery_byte(double mv) { return std::clamp<std::int64_t>(std::lround((mv - 2500.0) / 10.0), 0, 255); }

std::int64_t two_bytes(std::int64_t high, std::int64_t low) {
  auto bits = static_cast<std::uint16_t>(((high & 0xFF) << 8) | (low & 0xFF));
  return static_cast<std::int16_t>(bits);
}

}  // namespace

Body body_at(const Wearer& wearer, std::int64_t time_us) {
  Body b;
  double hour = hour_of_day(time_us);
  // The daily rhythm: highest in the late afternoon, lowest before dawn.
  double rhythm = std::cos(2 * std::numbers::pi * (hour - 17.0) / 24.0);
  b.asleep = asleep_at(time_us);
  double sleep = b.asleep ? 1.0 : 0.0;
  // Nobody exercises evenly, and nobody awake sits quite still.
  const double phase = static_cast<double>(wearer.seed % 628) / 100.0;
  const double minutes = static_cast<double>(time_us % (7 * DAY_US)) / static_cast<double>(MINUTE_US);
  double effort = 1.0 + 0.12 * std::sin(2 * std::numbers::pi * minutes / 6.0 + phase);
  double fidget = b.asleep ? 0.0 : 0.04 + 0.04 * std::sin(2 * std::numbers::pi * minutes / 47.0 + 2 * phase);
  double fast = std::min(1.0, activity(wearer, time_us, 3 * MINUTE_US, 0) * effort + fidget);
  double medium = activity(wearer, time_us, 8 * MINUTE_US, 2 * MINUTE_US);
  double slow = activity(wearer, time_us, 20 * MINUTE_US, 8 * MINUTE_US);
  b.activity = fast;

  b.core_c = 36.97 + 0.3 * rhythm - 0.1 * sleep + 1.2 * slow + 0.012 * noise(wearer, time_us, 1);
  b.heart_rate_bpm = 66 + 4 * rhythm - 9 * sleep + 98 * fast + 1.5 * noise(wearer, time_us, 2);
  // Sweat cools the skin during exercise; at night the skin warms under the covers.
  b.skin_c = 34.4 - 0.25 * rhythm + 0.3 * sleep - 0.9 * medium + 0.04 * noise(wearer, time_us, 3);
  b.ambient_c = 22.0 + 1.2 * std::sin(2 * std::numbers::pi * (hour - 9.0) / 24.0) + 0.1 * noise(wearer, time_us, 4);
  // Moving air carries more heat away; bedding less.
  double transfer = b.asleep ? 3.0 : 5.2 + 5.0 * fast;
  b.heat_flux_wm2 = (b.skin_c - b.ambient_c) * transfer + 1.0 * noise(wearer, time_us, 5);
  b.outer_c = b.skin_c - 0.025 * b.heat_flux_wm2;

  double hours_on = static_cast<double>(std::max<std::int64_t>(time_us - wearer.since_us, 0)) / HOUR_US;
  b.battery_mv = std::max(3400.0, 4180.0 - 4.5 * hours_on + 0.5 * noise(wearer, time_us, 6));

  // Gravity on the vertical axis while up, on the first axis while lying; movement on top.
  double movement = 0.03 + 0.5 * fast;
  for (int axis = 0; axis < 3; ++axis) b.accel_g[axis] = movement * noise(wearer, time_us, 10 + axis);
  b.accel_g[b.asleep ? 0 : 2] += 1.0;
  return b;
}

std::int64_t stored_value(SimSignal signal, const Body& body) {
  auto milli = [](double celsius) { return std::lround(celsius * 1000.0); };
  switch (signal) {
    case SimSignal::hf_counts: return std::lround(body.heat_flux_wm2 * 12.5);
    case SimSignal::hf1_counts: return std::lround(body.heat_flux_wm2 * 12.1);
    case SimSignal::skin_mc: return milli(body.skin_c);
    case SimSignal::skin_mc_u16: return wrap16(milli(body.skin_c));
    case SimSignal::skin_packed: return (milli(body.skin_c) - 24536) / 2;
    case SimSignal::skin_dmc: return std::lround(body.skin_c * 100.0);
    case SimSignal::outer_mc: return milli(body.outer_c);
    case SimSignal::core_mc: return milli(body.core_c);
    case SimSignal::core_mc_u16: return wrap16(milli(body.core_c));
    case SimSignal::heart_rate: return std::lround(body.heart_rate_bpm);
    case SimSignal::heat_flux: return std::lround(body.heat_flux_wm2);
    case SimSignal::accel_x: return signed_byte(body.accel_g[0]);
    case SimSignal::accel_y: return signed_byte(body.accel_g[1]);
    case SimSignal::accel_z: return signed_byte(body.accel_g[2]);
    case SimSignal::accel_x_y: return two_bytes(signed_byte(body.accel_g[0]), signed_byte(body.accel_g[1]));
    case SimSignal::accel_z_battery: return two_bytes(signed_byte(body.accel_g[2]), battery_byte(body.battery_mv));
    case SimSignal::battery_mv: return std::lround(body.battery_mv);
    case SimSignal::status: return 0;
  }
  return 0;
}

brivane_firmware_api::Json current_data(int storage_format, const Body& body) {
  std::int64_t skin = storage_format == 1 ? stored_value(SimSignal::skin_dmc, body)
                                          : stored_value(SimSignal::skin_mc_u16, body);
  return {{"skin", skin},
          {"cbt", stored_value(SimSignal::core_mc_u16, body)},
          {"hf", stored_value(SimSignal::heat_flux, body)},
          {"quality", 3},
          {"bpm", stored_value(SimSignal::heart_rate, body)}};
}

}  // namespace sim
