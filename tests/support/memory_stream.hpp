#pragma once
// The in-memory link of the simulators, under the names the tests use.

#include "sim/link/memory_stream.hpp"

namespace brivane_test {
using brivane_firmware_api::Bytes;
using brivane_firmware_api::ByteView;
using sim::BleTiming;
using sim::FaultSchedule;
using sim::MemoryLink;
using sim::MemoryLinkOptions;
using sim::MemoryStream;
}  // namespace brivane_test
