#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/link/serial.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/pty_pair.hpp"

using namespace brivane_firmware_api;
using namespace std::chrono_literals;
using brivane_test::PtyPair;
using brivane_test::eventually;
using brivane_test::LogCapture;

namespace {

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// Collects what the stream's read sequence delivers, on a thread of its own.
struct Reader {
  explicit Reader(SerialStream& stream)
      : done(std::async(std::launch::async, [&stream, this] {
          EventSequence seq = stream.event_source();
          try {
            while (auto e = seq.next()) {
              std::lock_guard lock(mutex);
              largest_chunk = std::max(largest_chunk, e->data.size());
              EXPECT_FALSE(e->data.empty());
              EXPECT_TRUE(e->meta.empty());
              received.insert(received.end(), e->data.begin(), e->data.end());
            }
          } catch (const IoError& e) {
            std::lock_guard lock(mutex);
            failure = e.what();
          }
        })) {}
  std::size_t size() {
    std::lock_guard lock(mutex);
    return received.size();
  }
  std::string ended_by() {
    std::lock_guard lock(mutex);
    return failure;
  }
  std::mutex mutex;
  Bytes received;
  std::string failure;  // the error that ended the sequence; empty for a plain end
  std::size_t largest_chunk = 0;
  std::future<void> done;
};

}  // namespace

TEST(SerialStream, BudgetsFollowTheLineSpeed) {
  struct Case {
    int baud;
    std::size_t budget;
  } cases[] = {{115200, 576}, {9600, 128}, {1200, 128}, {921600, 4608}};
  for (auto c : cases) {
    SerialStream s("/dev/null", c.baud);
    EXPECT_EQ(s.write_budget(), c.budget) << c.baud;
    EXPECT_EQ(s.read_chunk_size(), c.budget) << c.baud;
  }
}

TEST(SerialStream, MissingPortFailsInStart) {
  SerialStream s("/dev/does-not-exist-tty", 115200);
  EXPECT_THROW(s.start(), IoError);
  EXPECT_NO_THROW(s.close());
}

TEST(SerialStream, CarriesBytesBothWaysInOrder) {
  PtyPair pty;
  SerialStream stream(pty.slave_path(), 115200, true);
  stream.start();
  Reader reader(stream);

  Bytes inbound = pattern(5000);
  pty.write_master(inbound);
  ASSERT_TRUE(eventually([&] { return reader.size() == inbound.size(); }));

  Bytes outbound = pattern(2000);
  std::size_t sent = 0;
  while (sent < outbound.size()) sent += stream.write(ByteView(outbound).subspan(sent));
  EXPECT_EQ(pty.read_master(outbound.size(), 10s), outbound);

  stream.close();
  ASSERT_EQ(reader.done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.received, inbound);
  EXPECT_LE(reader.largest_chunk, stream.read_chunk_size() + 1);
}

TEST(SerialStream, At9600BaudA300ByteBufferIsAccepted128BytesAtATime) {
  PtyPair pty;
  SerialStream stream(pty.slave_path(), 9600);
  stream.start();
  EXPECT_EQ(stream.write({}), 0u);

  Bytes data = pattern(300);
  std::vector<std::size_t> accepted;
  std::size_t sent = 0;
  while (sent < data.size()) {
    std::size_t n = stream.write(ByteView(data).subspan(sent));
    accepted.push_back(n);
    sent += n;
  }
  ASSERT_FALSE(accepted.empty());
  EXPECT_EQ(accepted.front(), 128u);
  for (auto n : accepted) EXPECT_LE(n, 128u);
  EXPECT_EQ(pty.read_master(300, 10s), data);
  stream.close();
}

TEST(SerialStream, AQuietLineLongerThanTheReadLimitDoesNotEndTheSequence) {
  PtyPair pty;
  SerialStream stream(pty.slave_path(), 115200);
  stream.start();
  Reader reader(stream);
  std::this_thread::sleep_for(1300ms);  // longer than one one-second wait for the first byte
  pty.write_master(pattern(3));
  EXPECT_TRUE(eventually([&] { return reader.size() == 3; }));
  stream.close();
  EXPECT_EQ(reader.done.wait_for(5s), std::future_status::ready);
}

// A port whose output buffer holds everything not yet on the line, as a real UART's does.
class SlowUartStream : public SerialStream {
 public:
  using SerialStream::SerialStream;

 protected:
  std::size_t port_output_waiting(int) override { return 1 << 20; }
};

TEST(SerialStream, PacingNeverLetsMoreThanTheBudgetWaitAndFollowsTheLineSpeed) {
  PtyPair pty;
  SlowUartStream stream(pty.slave_path(), 9600);
  stream.start();
  Bytes data = pattern(600);
  std::size_t sent = 0;
  auto begin = std::chrono::steady_clock::now();
  while (sent < data.size()) {
    std::size_t n = stream.write(ByteView(data).subspan(sent));
    EXPECT_LE(n, 128u);
    sent += n;
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // 472 bytes beyond the first budget need 472 / 960 s of line time at 9600 baud before they may
  // be written; a slower machine only takes longer.
  EXPECT_GE(elapsed, 0.45);
  EXPECT_EQ(pty.read_master(600, 10s), data);
  stream.close();
}

TEST(SerialStream, CloseIsIdempotentEndsTheReadSequenceAndFailsLaterWrites) {
  PtyPair pty;
  SerialStream stream(pty.slave_path(), 115200);
  stream.start();
  Reader reader(stream);
  std::this_thread::sleep_for(50ms);  // let the reader block in its one-second wait
  std::thread other([&] { stream.close(); });
  stream.close();
  other.join();
  EXPECT_FALSE(stream.is_open());
  EXPECT_EQ(reader.done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.ended_by(), "");  // our own close is no failure
  Bytes one{1};
  EXPECT_THROW(stream.write(one), IoError);
}

TEST(SerialStream, VanishedPortEndsTheReadSequenceWithItsCauseAndWritesFail) {
  LogCapture capture(LogLevel::error);
  PtyPair pty;
  SerialStream stream(pty.slave_path(), 115200);
  stream.start();
  Reader reader(stream);
  pty.write_master(pattern(10));
  ASSERT_TRUE(eventually([&] { return reader.size() == 10; }));
  pty.close_master();  // the adapter is unplugged
  EXPECT_EQ(reader.done.wait_for(5s), std::future_status::ready);
  const std::string cause = "Serial port " + pty.slave_path() + " failed: Input/output error";
  EXPECT_EQ(reader.ended_by(), cause);
  EXPECT_TRUE(capture.contains(cause));
  Bytes data = pattern(50);
  bool failed = false;
  for (int i = 0; i < 50 && !failed; ++i) {
    try {
      stream.write(data);
    } catch (const IoError&) {
      failed = true;
    }
  }
  EXPECT_TRUE(failed);
  stream.close();
}

// A machine whose device list cannot be read must not look like a machine without ports. The
// child hides the list behind an empty mount in a namespace of its own, which needs the right to
// make one.
TEST(SerialPortListing, AnUnreadableDeviceListIsAnError) {
  EXPECT_NO_THROW(list_serial_ports());
  std::string outcome = brivane_test::in_child(std::nullopt, [] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/sys/class", "tmpfs", 0, nullptr) != 0) {
      return std::string("skip");
    }
    try {
      return "listed " + std::to_string(list_serial_ports().size()) + " port(s)";
    } catch (const IoError& e) {
      return std::string(e.what());
    }
  });
  if (outcome == "skip") GTEST_SKIP() << "no right to make a mount namespace here";
  EXPECT_EQ(outcome.rfind("Listing the serial ports failed: ", 0), 0u) << outcome;
}

// One program at a time on a port, and the next one right after it: as root and as an ordinary
// user (root passes a terminal's exclusive-open flag, so only the ordinary user sees a port that
// stays locked after its program closed it or ended).
TEST(SerialPortLock, OneProgramAtATimeAndTheNextOneAfterIt) {
  for (auto uid : brivane_test::test_users()) {
    SCOPED_TRACE(uid ? "as uid " + std::to_string(*uid) : std::string("as this user"));
    PtyPair pty;
    ASSERT_EQ(::chmod(pty.slave_path().c_str(), 0666), 0);
    const std::string in_use = "Port " + pty.slave_path() + " is in use by another program";
    {
      // A program of another user used the port before and is gone.
      SerialStream earlier(pty.slave_path(), 115200);
      earlier.start();
      earlier.close();
    }
    std::string steps = brivane_test::in_child(uid, [&] {
      std::string out;
      SerialStream first(pty.slave_path(), 115200);
      first.start();
      SerialStream second(pty.slave_path(), 115200);
      try {
        second.start();
        out += "second open passed; ";
      } catch (const IoError& e) {
        out += std::string(e.what()) + "; ";
      }
      first.close();
      // Free again once the first closed it. Left open on purpose: the child ends holding it.
      auto* third = new SerialStream(pty.slave_path(), 115200);
      third->start();
      out += "reopened";
      return out;
    });
    EXPECT_EQ(steps, in_use + "; reopened");
    // The child ended holding the port; the lock went with it.
    SerialStream after(pty.slave_path(), 115200);
    EXPECT_NO_THROW(after.start());
    // And while this process holds it, another program is turned away at once.
    EXPECT_EQ(brivane_test::in_child(uid, [&] {
                SerialStream other(pty.slave_path(), 115200);
                try {
                  other.start();
                } catch (const IoError& e) {
                  return std::string(e.what());
                }
                return std::string("opened");
              }),
              in_use);
  }
}
