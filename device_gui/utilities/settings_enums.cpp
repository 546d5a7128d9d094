/*
 * Turns the enumerations of the settings into the texts shown to the user. Raw numbers first pass
 * through a lookup that accepts only listed members, so the switch-based texts get a valid
 * enumerator; code that already holds an enumerator can ask for its text directly.
 */
#include "device_gui/utilities/settings_enums.hpp"

#include <fmt/format.h>

#include "brivane_firmware_api/core/errors.hpp"

namespace device_gui {

const char* desc(AlgoMode mode) {
  switch (mode) {
    case AlgoMode::HRavail:
      return "Switch upon HR availability";
    case AlgoMode::HRthres:
      return "Switch upon HR threshold";
    case AlgoMode::FixedLow:
      return "Always low activity";
    case AlgoMode::FixedHigh:
      return "Always high activity";
  }
  // Reached only by a value cast from outside the enumeration.
  return "?";
}

const char* desc(MoxyMode mode) {
  switch (mode) {
    case MoxyMode::CoreTemp:
      return "Core on tHb and SmO2";
    case MoxyMode::Disabled:
      return "Disabled";
    case MoxyMode::SkinTemp:
      return "Core on tHb, skin on SmO2";
  }
  return "?";
}

const char* name(Sex sex) { return sex == Sex::male ? "male" : "female"; }

const char* name(Position position) {
  switch (position) {
    case Position::wrist:
      return "wrist";
    case Position::arm:
      return "arm";
    case Position::chest:
      return "chest";
  }
  return "?";
}

namespace {
// Searches the list instead of casting, so a number without an entry throws: 3 gives FixedHigh
// from ALGO_MODES, while 4 raises InvalidValue with "unknown algorithm mode 4".
template <typename E, std::size_t N>
E member(const std::array<E, N>& members, int value, const char* what) {
  for (E m : members) {
    if (static_cast<int>(m) == value) return m;
  }
  throw brivane_firmware_api::InvalidValue(fmt::format("unknown {} {}", what, value));
}
}  // namespace

std::string algo_mode_desc(int value) { return desc(member(ALGO_MODES, value, "algorithm mode")); }
std::string moxy_mode_desc(int value) { return desc(member(MOXYMODES_UI_ORDERED, value, "Moxy mode")); }
std::string sex_name(int value) { return name(member(SEXES, value, "sex")); }
std::string position_name(int value) { return name(member(POSITIONS, value, "position")); }

}  // namespace device_gui
