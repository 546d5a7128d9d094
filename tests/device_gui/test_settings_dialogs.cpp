// The Utilities tab's dialogs on a simulated fleet: their layout, choices and names, the checks that
// keep a dialog open, and whole runs answered by keyboard from a timer on two sensors, read back
// through "Get device info".
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_gui/backend/sim_backend.hpp"
#include "device_gui/window/main_window.hpp"
#include "device_gui/window/settings_dialogs.hpp"
#include "device_gui/window/tabs.hpp"
#include "device_gui/window/utilities_frame.hpp"
#include "tests/device_gui/utilities_window.hpp"
#include "sim/fleet/fleet.hpp"

using namespace device_gui;
using brivane_firmware_api::DeviceSettings;
using brivane_firmware_api::Json;

namespace {

constexpr int WAIT_MS = 60000;  // a bound for a loaded machine, never a sleep

using SimWindow = brivane_test::UtilitiesWindow;

// Answers the next modal dialog of type T once it is shown (the dialog runs its own loop).
template <typename T>
void when_shown(std::function<void(T*)> answer) {
  // The timer has no parent and outlives this function, so the lambda holds the pointer and the
  // answer by value. It keeps polling while no dialog, or one of another type, is the active modal
  // widget.
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, answer] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (auto* d = dynamic_cast<T*>(dialog); d && d->isVisible()) {
      // Stopped before the answer runs, because typing and nested boxes can process events, and a
      // further tick would then answer the same dialog twice. Deletion is deferred since the timer
      // is still inside its own timeout signal.
      timer->stop();
      timer->deleteLater();
      answer(d);
    }
  });
  timer->start();
}

// Replaces what the field holds by real key events, as a user would, instead of calling setText.
// Selecting everything first means that one Backspace clears a default such as "0"; on an empty
// field it does nothing.
void type_into(QLineEdit* field, const QString& text) {
  field->setFocus();
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClicks(field, text);
}

void press_return_on(QPushButton* button) {
  button->setFocus();
  QTest::keyClick(button, Qt::Key_Return);
}

// Chooses entry `index` of a drop-down by keyboard from no choice.
void choose(QComboBox* box, int index) {
  // From no choice the index is -1, and the first Down reaches entry 0. Reaching entry 3 thus
  // takes four presses, which is why the loop runs up to and including index.
  box->setFocus();
  for (int i = 0; i <= index; ++i) QTest::keyClick(box, Qt::Key_Down);
}

// Gives the texts in the order offered, so a comparison also fixes the positions that choose()
// counts on.
std::vector<std::string> items(const QComboBox* box) {
  std::vector<std::string> out;
  for (int i = 0; i < box->count(); ++i) out.push_back(box->itemText(i).toStdString());
  return out;
}

}  // namespace

// Tests the dialogs first on their own and then through the window, where a button of the
// Utilities tab opens them. A dialog blocks its caller, so each test arms when_shown() before it
// starts the dialog or the run, and the answer is typed from a timer inside the dialog's loop.
// Afterwards the sensors a and b are checked through their messages, their stored resources or a
// new "Get device info" run. Each run test builds its own window; the configuration folder is the
// only member they share.
class SettingsDialogsTest : public QObject {
  Q_OBJECT

  QTemporaryDir _config;

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY(_config.isValid());
    // Set before any window is built, so that whatever follows this variable is kept in the
    // temporary folder, which is removed with the test object.
    qputenv("XDG_CONFIG_HOME", _config.path().toUtf8());
  }

  void dialogsHaveTheirTitlesChoicesAndNames() {
    QWidget parent;
    DeviceSettingsDialog advanced(&parent, UiMode::ADVANCED);
    QCOMPARE(advanced.windowTitle(), QString("Enter advanced settings"));
    // A dialog creates only the drop-downs of its mode and leaves the others null, so code that
    // reads them has to check first.
    QVERIFY(advanced.algo_mode == nullptr);
    QCOMPARE(items(advanced.standby), (std::vector<std::string>{"allowed", "disabled"}));
    QCOMPARE(items(advanced.moxy_mode),
             (std::vector<std::string>{"Core on tHb and SmO2", "Core on tHb, skin on SmO2", "Disabled"}));
    // Nothing is preselected, so a setting the user does not touch can be told from one chosen on
    // purpose. choose() also relies on starting from here.
    QCOMPARE(advanced.standby->currentIndex(), -1);
    QCOMPARE(advanced.moxy_mode->currentIndex(), -1);
    QCOMPARE(advanced.standby->accessibleName(), QString("Standby mode"));
    QCOMPARE(advanced.moxy_mode->accessibleName(), QString("Temperatures via ANT Moxy profile"));
    QCOMPARE(advanced.layout()->sizeConstraint(), QLayout::SetFixedSize);
    QVERIFY(advanced.isModal());

    DeviceSettingsDialog algo(&parent, UiMode::ALGO);
    QCOMPARE(algo.windowTitle(), QString("Enter algorithm mode"));
    QVERIFY(algo.standby == nullptr && algo.moxy_mode == nullptr);
    // The last entry is number 3, the one the keyboard test below picks.
    QCOMPARE(items(algo.algo_mode).back(), std::string("Always high activity"));
    QCOMPARE(algo.algo_mode->currentIndex(), -1);

    UserSettingsDialog user(&parent);
    QCOMPARE(user.windowTitle(), QString("Enter user information"));
    QCOMPARE(user.id->text(), QString());
    QCOMPARE(user.age->text(), QString("0"));
    QCOMPARE(user.weight->text(), QString("0"));
    QCOMPARE(user.height->text(), QString("0"));
    QCOMPARE(user.sex->currentText(), QString("male"));
    QCOMPARE(user.position->currentText(), QString("chest"));
    QCOMPARE(user.weight->accessibleName(), QString("Weight (kg)"));
    QCOMPARE(user.position->accessibleName(), QString("Position"));

    HrPairingDialog pairing(&parent);
    QCOMPARE(pairing.windowTitle(), QString("HRM pairing"));
    QCOMPARE(pairing.entry->accessibleName(), QString("HRM IDs"));
    // A button is announced by the text it shows, so a new caption needs no second change as long
    // as both are set from the same words.
    for (auto* b : {advanced.ok, advanced.cancel, user.save, user.cancel, pairing.ok, pairing.cancel}) {
      QCOMPARE(b->accessibleName(), b->text());
    }
  }

  void aBadEntryKeepsTheDialogOpenWithItsValues() {
    QWidget parent;
    // A failed check inside the answer leaves only that lambda and not the test. This flag, set
    // after the checks on the error box and tested once the dialog has closed, proves that the
    // answer got that far.
    bool saw_error = false;
    std::optional<UserSettingsMap> result;
    when_shown<UserSettingsDialog>([&](UserSettingsDialog* d) {
      type_into(d->id, "S1");
      type_into(d->age, "abc");
      press_return_on(d->save);
      QVERIFY(d->isVisible());
      // The key press has already returned while the box is still up, so the dialog must show it
      // without waiting for it. A box with its own blocking loop would never let the answer reach
      // this line.
      auto* box = d->findChild<QMessageBox*>();
      QVERIFY(box != nullptr);
      QCOMPARE(box->windowTitle(), QString("Error"));
      QCOMPARE(box->text(), QString("Some entries are invalid."));
      QVERIFY(box->informativeText().contains("Age: not a whole number: abc"));
      saw_error = true;
      box->close();
      QCOMPARE(d->age->text(), QString("abc"));
      // A negative age is a whole number within the limits and is taken as it stands. Only entries
      // such as "abc" are refused.
      type_into(d->age, "-5");
      // Return in a field neither saves nor cancels.
      QTest::keyClick(d->age, Qt::Key_Return);
      QVERIFY(d->isVisible());
      press_return_on(d->save);
    });
    result = UserSettingsDialog(&parent).run();
    QVERIFY(saw_error);
    QVERIFY(result.has_value());
    QCOMPARE(result->age, -5L);
    // The fields left alone come out with their defaults: weight and height 0, sex 0 for male and
    // position 2 for chest.
    QCOMPARE(result->to_json(),
             (Json{{"id", "S1"}, {"age", -5}, {"weight", 0}, {"height", 0}, {"sex", 0}, {"pos", 2}}));
  }

  void subjectInfoOnTwoSensorsReadBackThroughDeviceInfo() {
    SimWindow w;
    QVERIFY(w.select_both());
    // Armed before the run is started, because the button opens the dialog and the run does not go
    // on until it is answered. One answer serves both selected sensors.
    when_shown<UserSettingsDialog>([](UserSettingsDialog* d) {
      type_into(d->id, "P-017");
      type_into(d->age, "41");
      // The blanks are typed on purpose. They are dropped when the field is read, and the sensors
      // report weight=82.
      type_into(d->weight, " 82 ");
      type_into(d->height, "177");
      d->sex->setFocus();
      QTest::keyClick(d->sex, Qt::Key_Down);  // female
      d->position->setFocus();
      QTest::keyClick(d->position, Qt::Key_Up);  // arm
      press_return_on(d->save);
    });
    QCOMPARE(w.run(w.frame->_button_user_settings), std::string("User settings finished"));
    for (auto* s : {w.a, w.b}) {
      QCOMPARE(w.messages(s->address()).back(), std::string("User settings successfully updated."));
    }
    // A second run asks the sensors themselves, so the check does not rest on what the first run
    // claimed to have written. Sex and position come back as names although they are stored as
    // numbers.
    QCOMPARE(w.run(w.frame->_button_device_info), std::string("Device info fetched"));
    for (auto* s : {w.a, w.b}) {
      QCOMPARE(w.line(s->address(), "User settings: "),
               std::string("User settings: id=\"P-017\", age=41, weight=82, height=177, sex=\"female\", pos=\"arm\""));
    }
  }

  void algorithmModeByKeyboardAndCancelWithEscape() {
    SimWindow w;
    QVERIFY(w.select_both());
    when_shown<DeviceSettingsDialog>([](DeviceSettingsDialog* d) {
      // Four Down presses lead from no choice to entry 3, and for the algorithm mode the entry's
      // position is also the number stored as hrmode.
      choose(d->algo_mode, 3);
      press_return_on(d->ok);
    });
    QCOMPARE(w.run(w.frame->_button_algo_mode), std::string("Device settings finished"));
    QCOMPARE(w.a->sensor().resource("/device/settings")["hrmode"], Json(3));
    QCOMPARE(w.b->sensor().resource("/device/settings")["hrmode"], Json(3));
    QCOMPARE(w.run(w.frame->_button_device_info), std::string("Device info fetched"));
    QCOMPARE(w.line(w.a->address(), "Algorithm mode: "), std::string("Algorithm mode: Always high activity"));

    // Escape leaves without a value; nothing reaches the sensors.
    Json before = w.a->sensor().resource("/device/settings");
    when_shown<DeviceSettingsDialog>([](DeviceSettingsDialog* d) {
      // A choice is made before Escape, so there is a value to throw away. Without it, an
      // unchanged sensor would prove little.
      choose(d->standby, 1);
      QTest::keyClick(d, Qt::Key_Escape);
    });
    QCOMPARE(w.run(w.frame->_button_advanced), std::string("Cancelled by user"));
    QCOMPARE(w.a->sensor().resource("/device/settings"), before);
    // The earlier runs left lines for this sensor, so an empty list shows that the cancelled run
    // started with none and added none.
    QVERIFY(w.messages(w.a->address()).empty());
    QVERIFY(w.frame->_button_advanced->isEnabled());
  }

  void discoverAndPairMonitors() {
    SimWindow w;
    QVERIFY(w.select_both());
    QCOMPARE(w.run(w.frame->_button_hr_scanning), std::string("HR scanning finished"));
    for (auto* s : {w.a, w.b}) {
      QCOMPARE(w.line(s->address(), "ANT devices: "), std::string("ANT devices: 12345, 70000"));
      QCOMPARE(w.line(s->address(), "BLE devices: "), std::string("BLE devices: 12:34:56:78:9A:BC(Polar HRM)"));
      QCOMPARE(w.messages(s->address()).back(), std::string("Discovered HRMs: 2 ANT, 1 BLE"));
    }
    when_shown<HrPairingDialog>([](HrPairingDialog* d) {
      // Both items are refused: 0 lies below the valid ANT numbers, and the address has five pairs
      // instead of six. The dialog stays open, so the same answer can correct the entry and
      // confirm again.
      type_into(d->entry, "0, 12:34:56:78:AB");
      press_return_on(d->ok);
      auto* box = d->findChild<QMessageBox*>();
      QVERIFY(box != nullptr);
      QCOMPARE(box->text(), QString("Some IDs are invalid."));
      box->close();
      // The name itself contains parentheses. It runs from the first opening one to the last
      // closing one, which gives "Strap (left)", and the sensor reports it unchanged.
      type_into(d->entry, "70000, 12:34:56:78:ab:cd(Strap (left))");
      press_return_on(d->ok);
    });
    QCOMPARE(w.run(w.frame->_button_hr_pairing), std::string("HR pairing finished"));
    QCOMPARE(w.run(w.frame->_button_device_info), std::string("Device info fetched"));
    for (auto* s : {w.a, w.b}) {
      QCOMPARE(w.line(s->address(), "Paired ANT HRMs: "), std::string("Paired ANT HRMs: [70000]"));
      QCOMPARE(w.line(s->address(), "Paired BLE HRMs: "),
               std::string("Paired BLE HRMs: ['12:34:56:78:ab:cd(Strap (left))']"));
    }
  }
};

QTEST_MAIN(SettingsDialogsTest)
#include "test_settings_dialogs.moc"
