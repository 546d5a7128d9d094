// The OS-adapter client in a program that has its own Qt application on the main thread, as the
// window does: the client keeps to its own thread and makes no application of its own. The tests
// run on a second thread while the main thread runs the application's loop.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <thread>

#include "brivane_firmware_api/ble/osble/osble_client.hpp"
#include "tests/ble/fake_osble.hpp"

using namespace brivane_firmware_api;
using brivane_test::byte_stream_peripheral;
using brivane_test::FakeOsStack;

namespace {

QThread* main_qt_thread = nullptr;

TEST(OsBleWithAnApplication, TheClientRunsOnItsOwnThreadBesideTheProgramsApplication) {
  QCoreApplication* app = QCoreApplication::instance();
  auto stack = std::make_shared<FakeOsStack>();
  stack->add_peripheral(byte_stream_peripheral("C4:11:22:33:12:34"));
  auto client = stack->make_client();
  client->start();
  EXPECT_EQ(client->scan_devices({}).devices.size(), 1u);

  QThread* client_thread = nullptr;
  client->run_on_thread([&] { client_thread = QThread::currentThread(); });
  EXPECT_NE(client_thread, main_qt_thread);
  EXPECT_EQ(QCoreApplication::instance(), app);
  EXPECT_EQ(app->thread(), main_qt_thread);
  stack->stop_clock();
}

TEST(OsBleWithAnApplication, TheRealStackOnThisMachineFailsWithOneOfTheUsersTexts) {
  auto client = std::make_shared<OsBleClient>();
  try {
    client->start();
    GTEST_SKIP() << "this machine has a usable Bluetooth adapter";
  } catch (const BleError& e) {
    const std::string text = e.what();
    EXPECT_TRUE(text == OSBLE_NO_USABLE_ADAPTER || text == OSBLE_COULD_NOT_START ||
                text.rfind("The operating system's Bluetooth support is not available (", 0) == 0)
        << text;
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  main_qt_thread = QThread::currentThread();
  ::testing::InitGoogleTest(&argc, argv);
  int result = 1;
  std::thread tests([&] {
    result = RUN_ALL_TESTS();
    QMetaObject::invokeMethod(&app, "quit", Qt::QueuedConnection);
  });
  app.exec();
  tests.join();
  return result;
}
