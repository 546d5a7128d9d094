#pragma once
// The values the device settings and the subject information take, with the numbers they travel
// as and the texts the dialogs and the device information lines show. One place, so that what a
// dialog offers and what "Get device info" reads back can never disagree.
//
//   algo_mode_desc(3)                        // "Always high activity"
//   for (MoxyMode m : MOXYMODES_UI_ORDERED)  // CoreTemp, SkinTemp, Disabled

#include <array>
#include <string>

namespace device_gui {

// Which fields the device settings dialog shows.
enum class UiMode { ADVANCED = 0, ALGO = 1 };

// How the sensor's algorithm chooses between its low- and high-activity variants ("hrmode").
enum class AlgoMode { HRavail = 0, HRthres = 1, FixedLow = 2, FixedHigh = 3 };
inline constexpr std::array ALGO_MODES = {AlgoMode::HRavail, AlgoMode::HRthres, AlgoMode::FixedLow,
                                          AlgoMode::FixedHigh};

// What the sensor sends through the ANT muscle-oxygen profile ("antmox").
enum class MoxyMode { CoreTemp = 0, Disabled = 1, SkinTemp = 2 };
// The dialog offers "Disabled" last, not in value order.
inline constexpr std::array MOXYMODES_UI_ORDERED = {MoxyMode::CoreTemp, MoxyMode::SkinTemp, MoxyMode::Disabled};

enum class Sex { male = 0, female = 1 };
inline constexpr std::array SEXES = {Sex::male, Sex::female};

// Where the sensor is worn.
enum class Position { wrist = 0, arm = 1, chest = 2 };
inline constexpr std::array POSITIONS = {Position::wrist, Position::arm, Position::chest};

const char* desc(AlgoMode mode);
const char* desc(MoxyMode mode);
const char* name(Sex sex);
const char* name(Position position);

// The same for a value as the sensor sends it; InvalidValue for a number outside the enumeration.
std::string algo_mode_desc(int value);
std::string moxy_mode_desc(int value);
std::string sex_name(int value);
std::string position_name(int value);

}  // namespace device_gui
