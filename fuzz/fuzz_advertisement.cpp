// The advertising-data parser on arbitrary bytes: an Advertisement or InvalidValue, nothing else.
// Whatever parses keeps every element, each within the input, and merges with itself unchanged
// but for the doubled elements.
#include <cstdint>
#include <cstdlib>

#include "brivane_firmware_api/ble/advertisement.hpp"
#include "brivane_firmware_api/core/errors.hpp"

using namespace brivane_firmware_api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Advertisement adv;
  try {
    adv = parse_advertising_data(ByteView(data, size));
  } catch (const InvalidValue&) {
    return 0;
  }
  std::size_t covered = 0;
  for (const auto& e : adv.elements) covered += 2 + e.data.size();
  if (covered > size) std::abort();
  Advertisement twice = merge_advertisements(adv, adv);
  if (twice.elements.size() != 2 * adv.elements.size() || twice.local_name != adv.local_name ||
      twice.service_uuids != adv.service_uuids || twice.manufacturer_data != adv.manufacturer_data) {
    std::abort();
  }
  return 0;
}
