#pragma once
// Small composite widgets the screens are built from: the list of scanned devices, tables with
// named rows and sub-rows, the per-device message log, a progress bar with a colour indicator and
// labelled input rows. Each is a QWidget with its own layout that its parent places; all of them
// are created and changed on the GUI thread only.
//
// Text that comes from outside (device names, messages, labels chosen by callers) is always shown
// as plain text: a device called "<b>x</b>" must not turn bold.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QColor>
#include <QDateTime>
#include <QWidget>

#include "brivane_firmware_api/device_gui/gui_thread.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QScrollBar;
class QTreeWidget;
class QTreeWidgetItem;

namespace brivane_firmware_api {

// A label whose text is shown as it is: texts from sensors, servers and files never go through
// rich-text detection.
QLabel* plain_label(const QString& text, QWidget* parent);
QLabel* plain_label(const std::string& text, QWidget* parent);
QLabel* plain_label(const char* text, QWidget* parent);

// ---------------------------------------------------------------------------------------------
// A list box (extended selection: click, shift for a range, control to toggle) with its vertical
// scroll bar, keeping a datum for every line.

class ListWithScrollbarBase : public QWidget {
 public:
  QListWidget* listbox;
  QScrollBar* scrollbar;  // the list's own vertical scroll bar

  // Indexes of the selected lines, ascending.
  std::vector<std::size_t> selected_indexes() const;
  // Makes exactly these lines the selection; an index past the last line is an InvalidValue and
  // changes nothing.
  void select_indexes(const std::vector<std::size_t>& indexes);

 protected:
  ListWithScrollbarBase(QWidget* parent, int list_height, bool fixed_width_font);
  void _append_line(const std::string& text);
  void _clear_lines();
};

template <typename T = std::string>
class ListWithScrollbar : public ListWithScrollbarBase {
 public:
  // Shows `list_height` lines; `fixed_width_font` lines up columns of text such as addresses.
  explicit ListWithScrollbar(QWidget* parent = nullptr, int list_height = 10, bool fixed_width_font = false)
      : ListWithScrollbarBase(parent, list_height, fixed_width_font) {}

  void append_item(const std::string& item_text, T item_data) {
    assert_gui_thread();
    _item_data.push_back(std::move(item_data));
    _append_line(item_text);
  }
  // The text itself is the line's datum.
  void append_item(const std::string& item_text)
    requires std::constructible_from<T, const std::string&>
  {
    append_item(item_text, T(item_text));
  }

  void clear() {
    assert_gui_thread();
    _clear_lines();
    _item_data.clear();
  }

  // The data of the selected lines, in line order; nothing selected gives an empty list.
  std::vector<T> get_selection() const {
    std::vector<T> selection;
    for (std::size_t index : selected_indexes()) {
      if (index < _item_data.size()) selection.push_back(_item_data[index]);
    }
    return selection;
  }

  const std::vector<T>& item_data() const { return _item_data; }

 private:
  std::vector<T> _item_data;
};

// ---------------------------------------------------------------------------------------------
// A tree view with named rows and columns. The first (tree) column shows the row names; data
// columns count from 0 after it. Top-level rows carry the identifier "r<n>", n being their creation
// number since the last clear: rows are addressed by that number, which is also their position
// unless a row was inserted before others.

class Table : public QWidget {
 public:
  explicit Table(QWidget* parent = nullptr, const std::vector<std::string>& column_names = {},
                 const std::vector<std::string>& row_names = {}, const std::string& column_name_of_row_names = {});

  QTreeWidget* treeview;

  std::size_t n_rows() const { return _n_rows; }  // top-level rows created since the last clear
  std::size_t n_cols() const;                     // data columns

  // Sets one cell, first creating missing columns (empty headings) and rows (empty names).
  void set_cell(std::size_t row, std::size_t column, const std::string& value);
  // The text of a cell ("" for a row or column that does not exist).
  std::string cell(std::size_t row, std::size_t column) const;
  void add_column(const std::string& column_name, const std::vector<std::string>& column_values = {});
  void add_row(const std::string& row_name, const std::vector<std::string>& row_values = {});
  // Inserts a row with the next identifier at position `idx` among the top-level rows (at the end
  // when `idx` is past it), first adding columns until the values fit.
  void insert_row(const std::string& row_name, const std::vector<std::string>& row_values, std::size_t idx);
  // Appends a row under row `row` (creating missing columns and top-level rows first).
  QTreeWidgetItem* add_sub_row(std::size_t row, const std::string& row_name, const std::vector<std::string>& row_values);
  // Deletes every row created since the last clear with all its sub-rows; the columns stay.
  void clear_content();

  // The top-level row with identifier r<row>, or nullptr.
  QTreeWidgetItem* row_item(std::size_t row) const;
  // The number of a top-level row's identifier (none for sub-rows and foreign items).
  static std::optional<std::size_t> row_number(const QTreeWidgetItem* item);
  // The heading of data column `column`.
  std::string column_name(std::size_t column) const;

 private:
  void _add_columns_until(std::size_t n_cols);
  void _add_rows_until(std::size_t n_rows);
  QTreeWidgetItem* _existing_row(std::size_t row) const;

  std::size_t _n_rows = 0;
};

// A table whose row selection is reported to one listener.
class SelectableTable : public Table {
 public:
  explicit SelectableTable(QWidget* parent = nullptr, const std::vector<std::string>& column_names = {},
                           const std::vector<std::string>& row_names = {},
                           const std::string& column_name_of_row_names = {});

  // Identifier numbers of the selected top-level rows, in display order.
  std::vector<std::size_t> get_selected_row() const;
  // Selects row r<row_idx> alone when it exists; then, in any case, calls the listener once.
  void set_selected_row(std::size_t row_idx);
  // The listener of selection changes; a second one is an InvalidValue
  // "A row selection callback may only be set once".
  void set_row_selection_cb(std::function<void()> listener_cb);

 private:
  std::function<void()> _listener;
  bool _selecting = false;  // set_selected_row calls the listener itself, once
};

// ---------------------------------------------------------------------------------------------
// A progress bar from 0 to 1 with a colour indicator to its right.

class ProgressBarWithIndicator : public QWidget {
 public:
  explicit ProgressBarWithIndicator(QWidget* parent = nullptr);

  QProgressBar* bar;
  QLabel* indicator;

  void indicate_active(const QColor& color = QColor(Qt::yellow));
  // 0 <= val <= 1, else InvalidValue "Progress value must be 0 <= val <= 1". A value below the
  // current one is logged as a warning and not shown: progress never runs backwards.
  void progress(double val);
  // The bar full; the indicator green on success, red otherwise.
  void finish(bool success);
  // The bar empty; the indicator's own background again.
  void reset();

  double value() const { return _value; }
  QColor indicator_color() const;

 private:
  double _value = 0.0;
  QColor _default_background;
};

// ---------------------------------------------------------------------------------------------
// Labelled input rows: a label on the left, the input filling the right half.

enum class InputState {
  normal,    // editable
  readonly,  // may be chosen from (a combo box) or selected and copied, not typed into
  disabled,
};

class ComboBox : public QWidget {
 public:
  // The first entry is shown at once.
  ComboBox(QWidget* parent, const std::string& combo_label, const std::vector<std::string>& default_entries = {""},
           InputState state = InputState::normal);

  QLabel* label;
  QComboBox* combobox;

  std::string input() const;
  // Appends `entry` unless it already is a choice.
  void add_entry(const std::string& entry);
  // Replaces the choices. The shown text stays when it is typed (normal state) or still a choice;
  // otherwise the first new choice is shown.
  void set_values(const std::vector<std::string>& values);
  std::vector<std::string> values() const;

  InputState state() const { return _state; }
  void set_state(InputState state);

 private:
  InputState _state = InputState::normal;
};

class Entry : public QWidget {
 public:
  Entry(QWidget* parent, const std::string& entry_label, InputState state = InputState::normal);

  QLabel* label;
  QLineEdit* entry;

  std::string input() const;

  InputState state() const { return _state; }
  void set_state(InputState state);

 private:
  InputState _state = InputState::normal;
};

// ---------------------------------------------------------------------------------------------
// The per-device message log: one top-level row per device with its latest message under
// "Status", and a time-stamped sub-row for every message.

// What the table needs of a device: a name, an address, and an equality that says whether two
// records are the same sensor.
template <typename D>
concept TableDevice = std::equality_comparable<D> && requires(const D& device) {
  { device.name() } -> std::convertible_to<std::string>;
  { device.address() } -> std::convertible_to<std::string>;
};

class DeviceTableBase : public QWidget {
 public:
  // The local date and time stamped on each message; injectable so that tests can pin it.
  using Clock = std::function<QDateTime()>;

  Table* table;

 protected:
  DeviceTableBase(QWidget* parent, const std::vector<std::string>& row_names, Clock clock);
  // Appends the row of a device seen for the first time and returns its row number.
  std::size_t _add_device_row(const std::string& name, const std::string& address, const std::string& message);
  void _set_status(std::size_t row, const std::string& message);
  void _add_time_stamped(std::size_t row, const std::string& message);

 private:
  Clock _clock;
};

template <TableDevice D>
class DeviceTable : public DeviceTableBase {
 public:
  // `devices` belong to the rows named by `row_names`, in order.
  explicit DeviceTable(QWidget* parent = nullptr, const std::vector<std::string>& row_names = {},
                       std::vector<D> devices = {}, Clock clock = {})
      : DeviceTableBase(parent, row_names, std::move(clock)), _devices(std::move(devices)) {
    for (std::size_t row = 0; row < _devices.size(); ++row) _rows.push_back(row);
  }

  void add_message(const D& device, const std::string& message) {
    assert_gui_thread();
    std::size_t row;
    auto known = std::find(_devices.begin(), _devices.end(), device);
    if (known == _devices.end()) {
      row = _add_device_row(std::string(device.name()), std::string(device.address()), message);
      _devices.push_back(device);
      _rows.push_back(row);
    } else {
      // Each device remembers its own row: with more named rows than devices, a device's place
      // in the list is not its row.
      row = _rows[static_cast<std::size_t>(known - _devices.begin())];
      _set_status(row, message);
    }
    _add_time_stamped(row, message);
  }

  void clear_content() {
    assert_gui_thread();
    table->clear_content();
    _devices.clear();
    _rows.clear();
  }

  const std::vector<D>& devices() const { return _devices; }

 private:
  std::vector<D> _devices;
  std::vector<std::size_t> _rows;  // the row of each device
};

}  // namespace brivane_firmware_api
