#pragma once
// The dialogs of the Utilities tab that ask for values: the device settings (in its advanced and
// its algorithm mode), the subject information and the heart-rate monitor pairing. Each is modal
// over the window, refuses what the sensors cannot take (the reading is in device_gui/utilities/)
// and gives no value when cancelled, closed or left with Escape.
//
//   auto settings = DeviceSettingsDialog(window, UiMode::ALGO).run();   // std::nullopt: cancelled
//
// `run()` holds a nested event loop, so the window's queue keeps being served while it is open.

#include <functional>
#include <optional>

#include <QDialog>

#include "device_gui/utilities/hrm.hpp"
#include "device_gui/utilities/settings.hpp"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace device_gui {

// Return presses the button that has the keyboard focus and nothing else (a Return typed in a field
// neither saves nor cancels); Escape and the close button cancel.
class ValueDialog : public QDialog {
 public:
  using QDialog::QDialog;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

class DeviceSettingsDialog : public ValueDialog {
 public:
  DeviceSettingsDialog(QWidget* parent, UiMode ui_mode);
  std::optional<DeviceSettingsMap> run();

  // Null when the mode does not show it.
  QComboBox* standby = nullptr;
  QComboBox* algo_mode = nullptr;
  QComboBox* moxy_mode = nullptr;
  QPushButton* ok = nullptr;
  QPushButton* cancel = nullptr;

 private:
  std::optional<DeviceSettingsMap> _result;
};

class UserSettingsDialog : public ValueDialog {
 public:
  explicit UserSettingsDialog(QWidget* parent, const UserSettingsTexts& init_values = default_user_texts());
  std::optional<UserSettingsMap> run();

  QLineEdit* id = nullptr;
  QLineEdit* age = nullptr;
  QLineEdit* weight = nullptr;
  QLineEdit* height = nullptr;
  QComboBox* sex = nullptr;
  QComboBox* position = nullptr;
  QPushButton* cancel = nullptr;
  QPushButton* save = nullptr;

 private:
  std::optional<UserSettingsMap> _result;
};

class HrPairingDialog : public ValueDialog {
 public:
  explicit HrPairingDialog(QWidget* parent);
  std::optional<PairingRequest> run();

  QLineEdit* entry = nullptr;
  QPushButton* ok = nullptr;
  QPushButton* cancel = nullptr;

 private:
  std::optional<PairingRequest> _result;
};

// The "Error" box over a dialog that stays open; the detail names the fields. Not blocking: the
// dialog keeps its own loop.
void show_entry_error(QWidget* dialog, const std::string& text, const std::string& detail);

// How the Utilities tab asks; each runs on the GUI thread and returns no value when cancelled.
struct UtilitiesDialogs {
  std::function<std::optional<DeviceSettingsMap>(QWidget* parent, UiMode mode)> device_settings =
      [](QWidget* parent, UiMode mode) { return DeviceSettingsDialog(parent, mode).run(); };
  std::function<std::optional<UserSettingsMap>(QWidget* parent)> user_settings = [](QWidget* parent) {
    return UserSettingsDialog(parent).run();
  };
  std::function<std::optional<PairingRequest>(QWidget* parent)> hr_pairing = [](QWidget* parent) {
    return HrPairingDialog(parent).run();
  };
};

}  // namespace device_gui
