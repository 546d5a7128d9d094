#pragma once
// A simulated signal storage served over the in-memory link: the device side of the framing
// with a JSON REST server and the storage module, the host's whole client stack on the other
// end. Every connect() is a new connection on a fresh link, so a test can break one and resume
// the readout on the next, as a host does after a link drop.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brivane_firmware_api/storage/storage.hpp"
#include "sim/storage/signal_storage.hpp"
#include "tests/support/linked_server.hpp"

namespace brivane_test {

using namespace brivane_firmware_api;

struct LinkedStorage {
  explicit LinkedStorage(sim::StorageSimOptions options = {}) : storage(std::move(options)) {
    storage.set_link_dropper([this] { served.cut(); });
  }

  // A new connection; `router` false builds a client without a bucket-stream router.
  std::shared_ptr<RestClient> connect(MemoryLinkOptions link_options = {}, bool router = true,
                                      double request_timeout = 5) {
    return served.connect({.link = link_options, .request_timeout = request_timeout, .router = router});
  }
  void disconnect() { served.disconnect(); }

  sim::SimulatedStorage storage;
  LinkedServer served{{storage.module()},
                      {.attach = [this](const auto& t) { storage.attach(t); },
                       .detach = [this](const auto* t) { storage.detach(t); }}};
};

// The rows of a decoded bucket as samples (time in microseconds, values widened).
inline std::vector<sim::SimSample> samples_of(const ColumnTable& table) {
  std::vector<sim::SimSample> out;
  for (std::size_t r = 0; r < table.rows(); ++r) {
    sim::SimSample s{table.index()[r], {}};
    for (std::size_t c = 0; c < table.columns(); ++c) s.values.push_back(table.value(r, c));
    out.push_back(std::move(s));
  }
  return out;
}

// What a whole readout delivered for one endpoint, across resumed attempts.
struct ReadoutResult {
  std::vector<sim::SimSample> samples;  // in time order
  std::vector<std::uint64_t> seqs;      // delivered elements, in delivery order
  std::vector<std::string> error_codes;
  std::size_t skipped = 0;
  int attempts = 0;
  bool done = false;
  bool streamed = false;  // some attempt had the stream deliver everything
};

struct ReadPlan {
  MemoryLinkOptions link;
  bool router = true;
  int max_attempts = 8;
  std::optional<std::uint64_t> top;  // start marker; absent: the endpoint's newest bucket
};

// Reads one endpoint to its end, resuming from the last delivered bookmark after any failure,
// each attempt on a new connection.
inline ReadoutResult read_endpoint(LinkedStorage& linked, const std::string& endpoint, const ReadPlan& plan,
                                   std::optional<Json>* first_bookmark = nullptr) {
  ReadoutResult result;
  std::optional<Json> bookmark;
  std::vector<std::vector<sim::SimSample>> per_element;
  SignalStorage::Options options;
  options.sleep = [](std::chrono::duration<double>) {};
  options.stream_packet_timeout = 5;
  while (!result.done && result.attempts < plan.max_attempts) {
    ++result.attempts;
    try {
      auto client = linked.connect(plan.link, plan.router);
      SignalStorage storage(client, options);
      std::optional<std::map<std::string, std::uint64_t>> start;
      if (plan.top) start = std::map<std::string, std::uint64_t>{{endpoint, *plan.top}};
      ReadoutState state = bookmark ? ReadoutState::from_json(*bookmark) : storage.readout_initialize({endpoint}, start);
      if (!bookmark) {
        bookmark = state.to_json();
        if (first_bookmark) *first_bookmark = bookmark;
      }
      auto readout = storage.readout_stream_buckets(state);
      while (auto element = readout.next()) {
        result.seqs.push_back(element->seq);
        if (!element->error.is_null()) result.error_codes.push_back(element->error["code"].get<std::string>());
        per_element.push_back(element->data ? samples_of(*element->data) : std::vector<sim::SimSample>{});
        bookmark = element->state_json;
      }
      result.skipped += readout.skipped().total();
      result.streamed = result.streamed || readout.streamed_completely();
      result.done = ReadoutState::from_json(*bookmark).done();
    } catch (const std::exception&) {
      // A broken connection: the next attempt resumes from the bookmark.
    }
  }
  linked.disconnect();
  for (auto it = per_element.rbegin(); it != per_element.rend(); ++it) {
    result.samples.insert(result.samples.end(), it->begin(), it->end());
  }
  return result;
}

}  // namespace brivane_test
