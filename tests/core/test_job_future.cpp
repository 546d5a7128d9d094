/*
 * Tests JobFuture as the link between a worker thread that sets a result or an error and another
 * thread that waits for it or registers callbacks. Copies of a future share one state, so the
 * worker completes it through its own copy.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "brivane_firmware_api/core/job_future.hpp"

using brivane_firmware_api::JobFuture;

TEST(JobFuture, DoneCallbacksRunInRegistrationOrderWhenEverTheyAreAdded) {
  JobFuture<int> future;
  std::vector<std::string> order;
  future.add_done_callback([&](const JobFuture<int>& f) {
    order.push_back("first " + std::to_string(f.result()));
    // Added while the completion runs the callbacks: it still comes after those added before it.
    f.add_done_callback([&](const JobFuture<int>&) { order.push_back("added by first"); });
  });
  // Its exception must neither stop the callbacks after it nor reach set_result() on the worker.
  future.add_done_callback([&](const JobFuture<int>&) { throw std::runtime_error("a failing callback"); });
  future.add_done_callback([&](const JobFuture<int>&) { order.push_back("third"); });
  std::thread worker([future] { future.set_result(7); });
  worker.join();
  // The future is already done, so the callback runs during this call and order is complete on the
  // next line.
  future.add_done_callback([&](const JobFuture<int>&) { order.push_back("after done"); });
  EXPECT_EQ(order, (std::vector<std::string>{"first 7", "third", "added by first", "after done"}));
  EXPECT_THROW(future.set_result(8), std::logic_error);
  EXPECT_EQ(future.result(), 7);
}

TEST(JobFuture, ResultWaitsForTheOtherThreadAndRethrowsItsError) {
  JobFuture<void> ok;
  JobFuture<std::string> failed;
  std::thread worker([=] {
    ok.set_result();
    try {
      throw std::invalid_argument("bad sensor");
    } catch (...) {
      failed.set_exception(std::current_exception());
    }
  });
  // Blocks until the worker has set the result; the join comes only at the end.
  ok.result();
  EXPECT_THROW(failed.result(), std::invalid_argument);
  EXPECT_NE(failed.exception(), nullptr);
  EXPECT_EQ(ok.exception(), nullptr);
  worker.join();
}
