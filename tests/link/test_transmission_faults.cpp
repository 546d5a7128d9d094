// Two framing ends talking over an in-memory link that damages the bytes on the way, under a table
// of seeded fault schedules.
#include "tests/link/test_transmission_fixture.hpp"

#include <map>
#include <random>

namespace brivane_test {
namespace {

struct FaultCase {
  const char* name;
  MemoryLinkOptions options;
  // Lossless cases must deliver everything without a single error event.
  bool lossless = false;
};

FaultSchedule faults(std::uint64_t seed, double drop, double corrupt, double duplicate, double garbage = 0) {
  FaultSchedule f;
  f.seed = seed;
  f.drop = drop;
  f.corrupt = corrupt;
  f.duplicate = duplicate;
  f.garbage = garbage;
  return f;
}

MemoryLinkOptions both_ways(FaultSchedule f) {
  MemoryLinkOptions o;
  o.a_to_b = f;
  o.b_to_a = f;
  o.b_to_a.seed = f.seed + 1000;
  return o;
}

BleTiming fast_ble() {
  BleTiming ble;
  ble.interval = std::chrono::microseconds(2000);
  return ble;
}

std::vector<FaultCase> fault_cases() {
  std::vector<FaultCase> cases;
  cases.push_back({"clean", {}, true});
  {
    MemoryLinkOptions o;
    o.max_write = 7;
    cases.push_back({"clean, short writes", o, true});
  }
  {
    MemoryLinkOptions o;
    o.ble = fast_ble();
    cases.push_back({"clean, BLE timing", o, true});
  }
  cases.push_back({"drops", both_ways(faults(11, 0.002, 0, 0))});
  cases.push_back({"corruption", both_ways(faults(12, 0, 0.002, 0))});
  cases.push_back({"duplicates", both_ways(faults(13, 0, 0, 0.002))});
  {
    MemoryLinkOptions o = both_ways(faults(14, 0, 0, 0, 0.05));
    o.max_write = 64;
    cases.push_back({"garbage bursts", o});
  }
  {
    MemoryLinkOptions o = both_ways(faults(15, 0.001, 0.001, 0.001, 0.01));
    o.a_to_b.delay = o.b_to_a.delay = std::chrono::microseconds(1000);
    cases.push_back({"everything, with latency", o});
  }
  {
    MemoryLinkOptions o = both_ways(faults(16, 0.001, 0.001, 0, 0.005));
    o.ble = fast_ble();
    cases.push_back({"BLE timing with damage", o});
  }
  cases.push_back({"heavy loss", both_ways(faults(17, 0.01, 0.005, 0.002))});
  {
    MemoryLinkOptions o = both_ways(faults(18, 0.0005, 0, 0));
    o.a_to_b.cut_after = 4000;  // the line vanishes mid-transfer
    cases.push_back({"cut after 4000 bytes", o});
  }
  {
    MemoryLinkOptions o = both_ways(faults(19, 0.0005, 0.0005, 0));
    o.b_to_a.cut_after = 2500;
    o.ble = fast_ble();
    cases.push_back({"BLE timing, cut after 2500 bytes back", o});
  }
  return cases;
}

// One side's packets: unique contents (side and index up front), random lengths from 1 to 230.
std::vector<Bytes> make_packets(int side, int count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> length(4, 230);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<Bytes> packets;
  for (int i = 0; i < count; ++i) {
    Bytes p(static_cast<std::size_t>(length(rng)));
    p[0] = static_cast<std::uint8_t>(side);
    p[1] = static_cast<std::uint8_t>(i);
    p[2] = static_cast<std::uint8_t>(i >> 8);
    for (std::size_t k = 3; k < p.size(); ++k) p[k] = static_cast<std::uint8_t>(byte(rng));
    packets.push_back(std::move(p));
  }
  return packets;
}

struct Tally {
  std::vector<int> delivered;  // per packet, times delivered at the far side
  std::vector<int> errors;     // per packet, error events at its sender
  int unknown_deliveries = 0;  // delivered payloads that were never pushed
  int unknown_errors = 0;      // error events carrying bytes that were never pushed
  int bad_meta = 0;
};

// The outcomes of what `sender` pushed, from the events both sides saw.
Tally tally(const std::vector<Bytes>& pushed, const std::vector<Event>& sender_events,
            const std::vector<Event>& receiver_events) {
  std::map<Bytes, std::size_t> index;
  for (std::size_t i = 0; i < pushed.size(); ++i) index[pushed[i]] = i;
  Tally t;
  t.delivered.assign(pushed.size(), 0);
  t.errors.assign(pushed.size(), 0);
  for (const auto& e : receiver_events) {
    if (e.meta != "incoming") continue;
    auto it = index.find(e.data);
    if (it == index.end()) {
      ++t.unknown_deliveries;
    } else {
      ++t.delivered[it->second];
    }
  }
  for (const auto& e : sender_events) {
    if (e.meta == "incoming") continue;
    if (e.meta != "error:nack" && e.meta != "error:timeout" && e.meta != "error:close") ++t.bad_meta;
    auto it = index.find(e.data);
    if (it == index.end()) {
      ++t.unknown_errors;
    } else {
      ++t.errors[it->second];
    }
  }
  return t;
}

bool all_settled(const std::vector<Bytes>& pushed, const std::vector<Event>& sender_events,
                 const std::vector<Event>& receiver_events) {
  Tally t = tally(pushed, sender_events, receiver_events);
  for (std::size_t i = 0; i < pushed.size(); ++i) {
    if (t.delivered[i] == 0 && t.errors[i] == 0) return false;
  }
  return true;
}

class FramingUnderFaults : public ::testing::TestWithParam<FaultCase> {};

// Every pushed packet must end in one outcome. The protocol cannot promise "exactly one" in the
// strict sense: when the far end took a packet but every answer to it got lost, the sender reports
// it as failed (error:timeout, or error:close when the link ends first) although it was delivered.
// What the framing does promise, and what is checked here:
//   - nothing arrives that was not pushed, and what arrives is byte-identical;
//   - no packet is delivered twice (re-sends are recognised as duplicates);
//   - no packet gets more than one error event, and error events carry the pushed bytes;
//   - a packet without an error event was delivered: the link never loses one silently;
//   - after close() every thread of the link has ended.
// (A CRC-16 lets a damaged frame through with a chance of about 1 in 65536, and the header check is
// weaker still; the rates below damage a few dozen frames per run, so that chance stays negligible.)
TEST_P(FramingUnderFaults, EveryPacketEndsInOneOutcome) {
  const FaultCase& c = GetParam();
  constexpr int PACKETS = 40;
  int threads_before = baseline_thread_count();
  auto packets_a = make_packets(1, PACKETS, 101);
  auto packets_b = make_packets(2, PACKETS, 202);
  std::vector<Event> events_a, events_b;
  LogCapture log(brivane_firmware_api::LogLevel::info);
  {
    MemoryLink link(c.options);
    // Lossless links never need a time-out, so a slow machine must not cause one; damaged links
    // rely on them to recover.
    Settings settings = settings_with_timeout(c.lossless ? 30 : 0.1);
    TransmissionSerial a(link.a(), settings);
    TransmissionSerial b(link.b(), settings);
    EventCollector collect_a(a);
    EventCollector collect_b(b);
    a.start();
    b.start();
    for (int i = 0; i < PACKETS; ++i) {
      a.push(packets_a[static_cast<std::size_t>(i)]);
      b.push(packets_b[static_cast<std::size_t>(i)]);
    }
    // Settled once each packet has its outcome at both ends: a packet the far end delivered may
    // still wait for its acknowledgement, and closing then would report it as "error:close".
    auto settled = [&] {
      auto ea = collect_a.events();
      auto eb = collect_b.events();
      bool ended = collect_a.ended() && collect_b.ended();
      return ended || (all_settled(packets_a, ea, eb) && all_settled(packets_b, eb, ea) && a.unfinished_packets() == 0 &&
                       b.unfinished_packets() == 0);
    };
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!settled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(settled()) << "packets left without an outcome";
    a.close();
    b.close();
    ASSERT_TRUE(collect_a.wait_ended());
    ASSERT_TRUE(collect_b.wait_ended());
    events_a = collect_a.events();
    events_b = collect_b.events();
  }
  EXPECT_TRUE(wait_thread_count(threads_before)) << "threads of the link still running";

  for (auto [pushed, sender, receiver, name] :
       {std::tuple{&packets_a, &events_a, &events_b, "a -> b"}, std::tuple{&packets_b, &events_b, &events_a, "b -> a"}}) {
    SCOPED_TRACE(name);
    Tally t = tally(*pushed, *sender, *receiver);
    EXPECT_EQ(t.unknown_deliveries, 0);
    EXPECT_EQ(t.unknown_errors, 0);
    EXPECT_EQ(t.bad_meta, 0);
    int delivered = 0, failed = 0;
    for (std::size_t i = 0; i < pushed->size(); ++i) {
      EXPECT_LE(t.delivered[i], 1) << "packet " << i << " delivered twice";
      EXPECT_LE(t.errors[i], 1) << "packet " << i << " reported twice";
      if (t.errors[i] == 0) {
        EXPECT_EQ(t.delivered[i], 1) << "packet " << i << " lost silently";
      }
      delivered += t.delivered[i];
      failed += t.errors[i];
    }
    RecordProperty(std::string(name == std::string("a -> b") ? "ab" : "ba") + "_delivered_failed",
                   std::to_string(delivered) + "/" + std::to_string(failed));
    if (c.lossless) {
      EXPECT_EQ(delivered, PACKETS);
      EXPECT_EQ(failed, 0);
    }
  }
  if (HasFailure()) {
    for (const auto& line : log.messages("brivane.device.transmission")) std::cerr << "link log: " << line << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Schedules, FramingUnderFaults, ::testing::ValuesIn(fault_cases()),
                         [](const ::testing::TestParamInfo<FaultCase>& param_info) {
                           std::string name;
                           for (char ch : std::string(param_info.param.name)) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace brivane_test
