#include "device_gui/window/settings_dialogs.hpp"

#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace device_gui {

namespace {

// 5 pixels around each widget: 5 at the edge, 10 between neighbours.
constexpr int AROUND = 5;

int chars(const QWidget* w, int n) { return QFontMetrics(w->font()).horizontalAdvance(QLatin1Char('0')) * n; }

QPushButton* dialog_button(QWidget* parent, const char* text) {
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  b->setAccessibleName(QString::fromUtf8(text));
  b->setAutoDefault(false);
  b->setDefault(false);
  b->setMinimumWidth(chars(b, 8) + 2 * AROUND);
  return b;
}

// A read-only drop-down without a choice at first.
QComboBox* drop_down(QWidget* parent, const std::vector<std::string>& choices, QLabel* label, int width_chars) {
  auto* box = new QComboBox(parent);
  box->setEditable(false);
  for (const auto& c : choices) box->addItem(QString::fromStdString(c));
  box->setCurrentIndex(-1);
  box->setMinimumContentsLength(width_chars);
  box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  label->setBuddy(box);
  box->setAccessibleName(label->text());
  return box;
}

QLabel* row_label(QWidget* parent, const char* text) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  l->setTextFormat(Qt::PlainText);
  return l;
}

QGridLayout* grid_of(QDialog* dialog) {
  auto* grid = new QGridLayout(dialog);
  grid->setContentsMargins(AROUND, AROUND, AROUND, AROUND);
  grid->setSpacing(2 * AROUND);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 2);
  return grid;
}

QWidget* button_row(QDialog* dialog, QPushButton* first, QPushButton* second) {
  auto* row = new QWidget(dialog);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2 * AROUND);
  layout->addStretch(1);
  layout->addWidget(first);
  layout->addWidget(second);
  layout->addStretch(1);
  return row;
}

std::optional<int> choice(const QComboBox* box) {
  if (!box || box->currentIndex() < 0) return std::nullopt;
  return box->currentIndex();
}

void make_modal(QDialog* dialog, const char* title) {
  dialog->setWindowTitle(QString::fromUtf8(title));
  dialog->setWindowModality(Qt::ApplicationModal);
  dialog->setModal(true);
}

}  // namespace

void ValueDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (auto* b = qobject_cast<QPushButton*>(focusWidget())) b->click();
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void show_entry_error(QWidget* dialog, const std::string& text, const std::string& detail) {
  auto* box = new QMessageBox(QMessageBox::Critical, "Error", QString::fromStdString(text), QMessageBox::Ok, dialog);
  box->setTextFormat(Qt::PlainText);
  box->setInformativeText(QString::fromStdString(detail));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->open();
}

// ---- device settings ---------------------------------------------------------------------------

DeviceSettingsDialog::DeviceSettingsDialog(QWidget* parent, UiMode ui_mode) : ValueDialog(parent) {
  make_modal(this, ui_mode == UiMode::ADVANCED ? "Enter advanced settings" : "Enter algorithm mode");
  auto* grid = grid_of(this);
  if (ui_mode == UiMode::ADVANCED) {
    auto* l0 = row_label(this, "Standby mode");
    standby = drop_down(this, standby_choices(), l0, 24);
    grid->addWidget(l0, 0, 0);
    grid->addWidget(standby, 0, 1);
    auto* l1 = row_label(this, "Temperatures via ANT Moxy profile");
    moxy_mode = drop_down(this, moxy_mode_choices(), l1, 24);
    grid->addWidget(l1, 1, 0);
    grid->addWidget(moxy_mode, 1, 1);
  } else {
    auto* l1 = row_label(this, "Algorithm mode");
    algo_mode = drop_down(this, algo_mode_choices(), l1, 24);
    grid->addWidget(l1, 1, 0);
    grid->addWidget(algo_mode, 1, 1);
  }
  ok = dialog_button(this, "OK");
  cancel = dialog_button(this, "Cancel");
  grid->addWidget(button_row(this, ok, cancel), 2, 0, 1, 2);
  grid->setSizeConstraint(QLayout::SetFixedSize);
  QObject::connect(ok, &QPushButton::clicked, this, [this] {
    _result = read_device_settings({choice(standby), choice(algo_mode), choice(moxy_mode)});
    accept();
  });
  QObject::connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

std::optional<DeviceSettingsMap> DeviceSettingsDialog::run() {
  _result.reset();
  if (exec() != QDialog::Accepted || !_result || _result->empty()) return std::nullopt;
  return _result;
}

// ---- user settings -----------------------------------------------------------------------------

UserSettingsDialog::UserSettingsDialog(QWidget* parent, const UserSettingsTexts& init_values) : ValueDialog(parent) {
  make_modal(this, "Enter user information");
  auto* grid = grid_of(this);
  auto line = [&](int row, const char* text, QLineEdit*& field, const std::string& value) {
    auto* l = row_label(this, text);
    field = new QLineEdit(this);
    field->setText(QString::fromStdString(value));  // the whole text replaced
    l->setBuddy(field);
    field->setAccessibleName(QString::fromUtf8(text));
    grid->addWidget(l, row, 0);
    grid->addWidget(field, row, 1);
  };
  line(0, "Id", id, init_values.id);
  line(1, "Age", age, init_values.age);
  line(2, "Weight (kg)", weight, init_values.weight);
  line(3, "Height (cm)", height, init_values.height);
  id->setMaxLength(static_cast<int>(SUBJECT_ID_MAX) + 1);  // one more, so a pasted long id is refused, not cut
  auto combo = [&](int row, const char* text, QComboBox*& box, const std::vector<std::string>& choices, int at) {
    auto* l = row_label(this, text);
    box = drop_down(this, choices, l, 0);
    box->setCurrentIndex(at);
    grid->addWidget(l, row, 0);
    grid->addWidget(box, row, 1);
  };
  combo(4, "Gender", sex, {name(Sex::male), name(Sex::female)}, init_values.sex);
  combo(5, "Position", position, {name(Position::wrist), name(Position::arm), name(Position::chest)}, init_values.pos);
  cancel = dialog_button(this, "Cancel");
  save = dialog_button(this, "Save");
  grid->addWidget(button_row(this, cancel, save), 6, 0, 1, 2);
  grid->setSizeConstraint(QLayout::SetFixedSize);
  QObject::connect(save, &QPushButton::clicked, this, [this] {
    UserSettingsRead read =
        read_user_settings({id->text().toStdString(), age->text().toStdString(), weight->text().toStdString(),
                            height->text().toStdString(), sex->currentIndex(), position->currentIndex()});
    if (!read.settings) {
      show_entry_error(this, ENTRIES_INVALID, describe(read.errors));
      return;
    }
    _result = read.settings;
    accept();
  });
  QObject::connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

std::optional<UserSettingsMap> UserSettingsDialog::run() {
  _result.reset();
  if (exec() != QDialog::Accepted) return std::nullopt;
  return _result;
}

// ---- heart-rate monitor pairing ------------------------------------------------------------------

HrPairingDialog::HrPairingDialog(QWidget* parent) : ValueDialog(parent) {
  make_modal(this, "HRM pairing");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(AROUND, AROUND, AROUND, AROUND);
  layout->setSpacing(2 * AROUND);
  auto* text = row_label(this,
                         "Enter HRM ANT ID or BLE address/name.\n"
                         "Examples ANT: '123', BLE: '12:34:56:78:AB:CD(Polar HRM)'\n"
                         "Separate multiple entries by comma, leave empty to clear");
  entry = new QLineEdit(this);
  text->setBuddy(entry);
  entry->setAccessibleName("HRM IDs");
  layout->addWidget(text);
  layout->addWidget(entry);
  ok = dialog_button(this, "OK");
  cancel = dialog_button(this, "Cancel");
  layout->addWidget(button_row(this, ok, cancel));
  QObject::connect(ok, &QPushButton::clicked, this, [this] {
    PairingRead read = read_pairing_request(entry->text().toStdString());
    if (!read.request) {
      std::string detail = "Neither an ANT number from 1 to 1048575 nor a BLE address of six hexadecimal pairs:";
      for (const auto& piece : read.invalid) detail += "\n" + piece;
      show_entry_error(this, IDS_INVALID, detail);
      return;
    }
    _result = read.request;
    accept();
  });
  QObject::connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

std::optional<PairingRequest> HrPairingDialog::run() {
  _result.reset();
  // Wider, never taller.
  adjustSize();
  setFixedHeight(sizeHint().height());
  setMinimumWidth(sizeHint().width());
  if (exec() != QDialog::Accepted) return std::nullopt;
  return _result;
}

}  // namespace device_gui
