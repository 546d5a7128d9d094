#pragma once
// Waits for a request's result on another thread with a deadline, so that a request that never
// ends fails the test instead of blocking it.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "brivane_firmware_api/rest/rest_client.hpp"

namespace brivane_test {

inline brivane_firmware_api::RequestResult wait_elsewhere(
    const std::shared_ptr<brivane_firmware_api::Request>& request, std::chrono::seconds deadline) {
  auto done = std::async(std::launch::async, [request] {
    request->wait(false);
    return brivane_firmware_api::RequestResult{request->status_code(), request->status_message(), nullptr};
  });
  if (done.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "request did not end";
    return {};
  }
  return done.get();
}

}  // namespace brivane_test
