/*
 * Builds the toolkit's composite Qt widgets: scrollable lists, tables with optional sub-rows, a
 * progress bar with a status light, labelled inputs and a device status table. Constructors create
 * the Qt children with the widget as parent, so Qt's parent-child ownership frees them. The tables
 * address a row by an id stored on its tree item, not by its place on screen, and the selectable
 * and device tables build on that numbering. Text crosses between UTF-8 std::string and QString at
 * the edges. Construction and the public operations that touch Qt state belong on the GUI thread,
 * which assert_gui_thread() checks at their start.
 */
#include "brivane_firmware_api/device_gui/widgets.hpp"

#include <cmath>
#include <set>

#include <QComboBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QScrollBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/log.hpp"

namespace brivane_firmware_api {

namespace {

Logger& widgets_log() { return get_logger("brivane.gui.widgets"); }

QString qstr(const std::string& text) { return QString::fromStdString(text); }


// A list box that asks for room for a given number of lines rather than Qt's fixed default.
class SizedListWidget : public QListWidget {
 public:
  // At least one line, so a zero or negative request cannot give a list without height.
  SizedListWidget(int lines, QWidget* parent) : QListWidget(parent), _lines(std::max(lines, 1)) {}

  QSize sizeHint() const override {
    QSize hint = QListWidget::sizeHint();
    // sizeHintForRow(0) is -1 while the list is empty; the font height then stands in for it. Ten
    // lines of 16 px inside a 1 px frame ask for 10 * 16 + 2 = 162 px.
    const int line = std::max(fontMetrics().height(), sizeHintForRow(0));
    hint.setHeight(_lines * line + 2 * frameWidth());
    return hint;
  }

 private:
  int _lines;
};

// The grid shared by the labelled input rows: label left-aligned 10 px from the left edge, the
// input filling its cell 10 px from the right edge, both halves equally wide.
void lay_out_labelled_row(QWidget* row, QLabel* label, QWidget* input) {
  // Constructing the layout with the row as parent installs it there, so the row must not have a
  // layout yet.
  auto* layout = new QGridLayout(row);
  layout->setContentsMargins(10, 0, 10, 0);
  layout->addWidget(label, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
  layout->addWidget(input, 0, 1);
  // Equal stretch factors share out the spare width evenly between label and input.
  layout->setColumnStretch(0, 1);
  layout->setColumnStretch(1, 1);
}

}  // namespace

QLabel* plain_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // QLabel guesses the format by default and would render markup found in the text; plain format
  // shows a name such as "<b>x</b>" literally.
  label->setTextFormat(Qt::PlainText);
  return label;
}

QLabel* plain_label(const std::string& text, QWidget* parent) { return plain_label(qstr(text), parent); }

QLabel* plain_label(const char* text, QWidget* parent) { return plain_label(QString::fromUtf8(text), parent); }

// ---------------------------------------------------------------------------------------------

ListWithScrollbarBase::ListWithScrollbarBase(QWidget* parent, int list_height, bool fixed_width_font)
    : QWidget(parent) {
  assert_gui_thread();
  listbox = new SizedListWidget(list_height, this);
  listbox->setSelectionMode(QAbstractItemView::ExtendedSelection);
  listbox->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  if (fixed_width_font) listbox->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // Belongs to the list box; kept as a shortcut and not added to the layout a second time.
  scrollbar = listbox->verticalScrollBar();
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(listbox);
}

// Walks the rows from top to bottom, so the indexes come out ascending whatever order the user
// clicked in.
std::vector<std::size_t> ListWithScrollbarBase::selected_indexes() const {
  assert_gui_thread();
  std::vector<std::size_t> indexes;
  for (int row = 0; row < listbox->count(); ++row) {
    if (listbox->item(row)->isSelected()) indexes.push_back(static_cast<std::size_t>(row));
  }
  return indexes;
}

// Replaces the selection rather than adding to it: lines not named are deselected, and an empty
// vector clears it.
void ListWithScrollbarBase::select_indexes(const std::vector<std::size_t>& indexes) {
  assert_gui_thread();
  const auto count = static_cast<std::size_t>(listbox->count());
  // Check all indexes before touching the list, so a bad one throws with the old selection intact.
  // With 4 lines, {1, 3} passes and {1, 4} throws.
  for (std::size_t index : indexes) {
    if (index >= count) {
      throw InvalidValue(fmt::format("Line {} does not exist (the list has {} lines)", index, count));
    }
  }
  // The set folds duplicates together and makes the lookup per row cheap.
  const std::set<std::size_t> wanted(indexes.begin(), indexes.end());
  for (std::size_t row = 0; row < count; ++row) {
    listbox->item(static_cast<int>(row))->setSelected(wanted.count(row) > 0);
  }
}

void ListWithScrollbarBase::_append_line(const std::string& text) { listbox->addItem(qstr(text)); }

void ListWithScrollbarBase::_clear_lines() { listbox->clear(); }

// ---------------------------------------------------------------------------------------------

namespace {
// Item data slot, on column 0, that holds a row's id ("r0", "r1", ...). The id survives insertions
// above the row, which its position does not.
constexpr int ROW_ID_ROLE = Qt::UserRole;
}

Table::Table(QWidget* parent, const std::vector<std::string>& column_names, const std::vector<std::string>& row_names,
             const std::string& column_name_of_row_names)
    : QWidget(parent) {
  assert_gui_thread();
  treeview = new QTreeWidget(this);
  // Tree column 0 holds the row names, so data column c is tree column c + 1 throughout the table.
  treeview->setColumnCount(1);
  treeview->setSelectionMode(QAbstractItemView::ExtendedSelection);
  treeview->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  treeview->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  treeview->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  treeview->headerItem()->setText(0, qstr(column_name_of_row_names));
  treeview->headerItem()->setTextAlignment(0, Qt::AlignLeft | Qt::AlignVCenter);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(treeview);

  // Columns go first so that the headings take the leading data columns; the rows then start with
  // blank cells.
  for (const auto& name : column_names) add_column(name);
  for (const auto& name : row_names) add_row(name);
}

// The row-name column is not counted.
std::size_t Table::n_cols() const { return static_cast<std::size_t>(treeview->columnCount() - 1); }

void Table::add_column(const std::string& column_name, const std::vector<std::string>& column_values) {
  assert_gui_thread();
  const int column = treeview->columnCount();
  treeview->setColumnCount(column + 1);
  // Qt numbers new headings; an unnamed column must stay blank.
  treeview->headerItem()->setText(column, qstr(column_name));
  treeview->headerItem()->setTextAlignment(column, Qt::AlignLeft | Qt::AlignVCenter);
  // The new tree column's index less the name column: the first added column is tree column 1,
  // data column 0. It exists by now, so set_cell() below adds no further column, though it does
  // add rows when there are more values than rows.
  const std::size_t data_column = static_cast<std::size_t>(column - 1);
  for (std::size_t row = 0; row < column_values.size(); ++row) set_cell(row, data_column, column_values[row]);
}

void Table::_add_columns_until(std::size_t wanted) {
  while (n_cols() < wanted) add_column("");
}

// Ends because add_row() raises _n_rows by one each time. The filler rows have blank names and go
// to the bottom.
void Table::_add_rows_until(std::size_t wanted) {
  while (_n_rows < wanted) add_row("");
}

void Table::add_row(const std::string& row_name, const std::vector<std::string>& row_values) {
  insert_row(row_name, row_values, static_cast<std::size_t>(treeview->topLevelItemCount()));
}

// The new row's number is the running count, not idx. Inserting at 0 into a table with r0 and r1
// shows r2, r0, r1, and set_cell(2, ...) then writes to the top line. Values beyond the present
// columns add unnamed columns.
void Table::insert_row(const std::string& row_name, const std::vector<std::string>& row_values, std::size_t idx) {
  assert_gui_thread();
  _add_columns_until(row_values.size());
  auto* item = new QTreeWidgetItem();
  item->setText(0, qstr(row_name));
  item->setData(0, ROW_ID_ROLE, QString("r%1").arg(_n_rows));
  for (std::size_t i = 0; i < row_values.size(); ++i) item->setText(static_cast<int>(i + 1), qstr(row_values[i]));
  const auto count = static_cast<std::size_t>(treeview->topLevelItemCount());
  // An idx past the end appends.
  treeview->insertTopLevelItem(static_cast<int>(std::min(idx, count)), item);
  ++_n_rows;
}

// Linear search through the top-level items, since display order need not follow the ids. Null
// when no item carries the id.
QTreeWidgetItem* Table::row_item(std::size_t row) const {
  const QString id = QString("r%1").arg(row);
  for (int i = 0; i < treeview->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = treeview->topLevelItem(i);
    if (item->data(0, ROW_ID_ROLE).toString() == id) return item;
  }
  return nullptr;
}

// The reverse of row_item(): "r12" gives 12. Sub-rows, null and items without a well-formed id
// give no number.
std::optional<std::size_t> Table::row_number(const QTreeWidgetItem* item) {
  if (item == nullptr || item->parent() != nullptr) return std::nullopt;
  const QString id = item->data(0, ROW_ID_ROLE).toString();
  if (!id.startsWith('r')) return std::nullopt;
  bool ok = false;
  const qulonglong number = id.mid(1).toULongLong(&ok);
  if (!ok) return std::nullopt;
  return static_cast<std::size_t>(number);
}

// For callers that write through the pointer at once: a missing row becomes an exception instead
// of null.
QTreeWidgetItem* Table::_existing_row(std::size_t row) const {
  QTreeWidgetItem* item = row_item(row);
  // Only a caller that removed rows through the view gets here.
  if (item == nullptr) throw LookupError(fmt::format("Table has no row r{}", row));
  return item;
}

void Table::set_cell(std::size_t row, std::size_t column, const std::string& value) {
  assert_gui_thread();
  // Writing outside the table enlarges it. On 2 rows and 1 data column, set_cell(4, 2, ...) adds 3
  // rows and 2 columns before the text goes into tree column 3.
  _add_columns_until(column + 1);
  _add_rows_until(row + 1);
  _existing_row(row)->setText(static_cast<int>(column + 1), qstr(value));
}

std::string Table::cell(std::size_t row, std::size_t column) const {
  assert_gui_thread();
  QTreeWidgetItem* item = row_item(row);
  // Reading, unlike set_cell(), does not grow the table. A missing cell reads as empty text, just
  // like a blank one.
  if (item == nullptr || column >= n_cols()) return {};
  return item->text(static_cast<int>(column + 1)).toStdString();
}

std::string Table::column_name(std::size_t column) const {
  assert_gui_thread();
  if (column >= n_cols()) return {};
  return treeview->headerItem()->text(static_cast<int>(column + 1)).toStdString();
}

QTreeWidgetItem* Table::add_sub_row(std::size_t row, const std::string& row_name,
                                    const std::vector<std::string>& row_values) {
  assert_gui_thread();
  _add_columns_until(row_values.size());
  _add_rows_until(row + 1);
  QTreeWidgetItem* parent = _existing_row(row);
  // The parent item takes ownership and appends the child after its earlier sub-rows. No row id is
  // set, so row lookups and the row count ignore it. The returned pointer dies with the parent
  // row, for instance in clear_content().
  auto* item = new QTreeWidgetItem(parent);
  item->setText(0, qstr(row_name));
  for (std::size_t i = 0; i < row_values.size(); ++i) item->setText(static_cast<int>(i + 1), qstr(row_values[i]));
  return item;
}

void Table::clear_content() {
  assert_gui_thread();
  // Deleting a tree item also takes it out of the view and deletes its sub-rows. A row already
  // gone yields null, which delete accepts. The columns and headings stay.
  for (std::size_t row = 0; row < _n_rows; ++row) delete row_item(row);
  // Numbering restarts, so the next row is r0 again; row numbers kept from before no longer refer
  // to the same rows.
  _n_rows = 0;
}

// ---------------------------------------------------------------------------------------------

SelectableTable::SelectableTable(QWidget* parent, const std::vector<std::string>& column_names,
                                 const std::vector<std::string>& row_names,
                                 const std::string& column_name_of_row_names)
    : Table(parent, column_names, row_names, column_name_of_row_names) {
  // Reports changes made through the view. _selecting mutes the signal while set_selected_row()
  // works, because that method calls the listener itself.
  QObject::connect(treeview, &QTreeWidget::itemSelectionChanged, this, [this] {
    if (_listener && !_selecting) _listener();
  });
}

// Row numbers in display order, not positions: with r2 inserted above r0, selecting both gives {2,
// 0}. Selected sub-rows are left out.
std::vector<std::size_t> SelectableTable::get_selected_row() const {
  assert_gui_thread();
  std::vector<std::size_t> rows;
  for (int i = 0; i < treeview->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = treeview->topLevelItem(i);
    if (!item->isSelected()) continue;
    if (auto number = row_number(item)) rows.push_back(*number);
  }
  return rows;
}

void SelectableTable::set_selected_row(std::size_t row_idx) {
  assert_gui_thread();
  if (row_idx < n_rows()) {
    if (QTreeWidgetItem* item = row_item(row_idx)) {
      _selecting = true;
      // Drops the former selection and selects the item across all its columns.
      treeview->selectionModel()->select(treeview->indexFromItem(item),
                                         QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
      // Moves the keyboard position along with the selection; NoUpdate keeps this step from
      // altering what was just selected.
      treeview->setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
      _selecting = false;
    }
  }
  // One call per request, even if the row was selected already or does not exist, in which case
  // the selection is unchanged.
  if (_listener) _listener();
}

void SelectableTable::set_row_selection_cb(std::function<void()> listener_cb) {
  assert_gui_thread();
  // A second callback would silently displace the first. Setting an empty function does not count
  // as set.
  if (_listener) throw InvalidValue("A row selection callback may only be set once");
  _listener = std::move(listener_cb);
}

// ---------------------------------------------------------------------------------------------

namespace {
// QProgressBar works in integers; 1000 steps resolve a tenth of a percent, so 0.1234 becomes step
// 123.
constexpr int PROGRESS_STEPS = 1000;

void set_background(QLabel* label, const QColor& color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::Window, color);
  label->setPalette(palette);
}
}  // namespace

ProgressBarWithIndicator::ProgressBarWithIndicator(QWidget* parent) : QWidget(parent) {
  assert_gui_thread();
  bar = new QProgressBar(this);
  bar->setRange(0, PROGRESS_STEPS);
  bar->setValue(0);
  indicator = new QLabel(this);
  indicator->setTextFormat(Qt::PlainText);
  // Without this the label would not paint its Window colour, and set_background() would have no
  // visible effect.
  indicator->setAutoFillBackground(true);
  indicator->setMinimumWidth(16);
  // Taken before any colour is applied, so that reset() can return to it.
  _default_background = indicator->palette().color(QPalette::Window);
  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setHorizontalSpacing(12);
  layout->addWidget(bar, 0, 0);
  layout->addWidget(indicator, 0, 1);
  layout->setColumnStretch(0, 10);
  layout->setColumnStretch(1, 1);
}

void ProgressBarWithIndicator::indicate_active(const QColor& color) {
  assert_gui_thread();
  set_background(indicator, color);
}

void ProgressBarWithIndicator::progress(double val) {
  assert_gui_thread();
  // Written as a negated range check so that NaN, for which both comparisons are false, is
  // rejected too.
  if (!(val >= 0.0 && val <= 1.0)) throw InvalidValue("Progress value must be 0 <= val <= 1");
  // A step backwards is logged and dropped, leaving the bar as it was: after 0.5, a 0.4 changes
  // nothing. An equal value passes.
  if (val < _value) {
    widgets_log().warning("Progress must increase (current={:f}, new={:f}). Probably a bug when test run finishes.",
                          _value, val);
    return;
  }
  _value = val;
  bar->setValue(static_cast<int>(std::lround(val * PROGRESS_STEPS)));
}

// Fills the bar on failure as well; the colour tells the outcome. With _value at 1, later
// progress() calls below 1 are refused until reset().
void ProgressBarWithIndicator::finish(bool success) {
  assert_gui_thread();
  _value = 1.0;
  bar->setValue(PROGRESS_STEPS);
  set_background(indicator, success ? QColor(Qt::green) : QColor(Qt::red));
}

void ProgressBarWithIndicator::reset() {
  assert_gui_thread();
  // Set directly, since progress(0.0) would be refused as a step backwards.
  _value = 0.0;
  bar->setValue(0);
  set_background(indicator, _default_background);
}

QColor ProgressBarWithIndicator::indicator_color() const {
  assert_gui_thread();
  return indicator->palette().color(QPalette::Window);
}

// ---------------------------------------------------------------------------------------------

ComboBox::ComboBox(QWidget* parent, const std::string& combo_label, const std::vector<std::string>& default_entries,
                   InputState state)
    : QWidget(parent) {
  assert_gui_thread();
  label = plain_label(combo_label, this);
  combobox = new QComboBox(this);
  // Typed text is the input, not a new choice.
  combobox->setInsertPolicy(QComboBox::NoInsert);
  combobox->setEditable(true);
  for (const auto& entry : default_entries) combobox->addItem(qstr(entry));
  if (!default_entries.empty()) combobox->setCurrentIndex(0);
  lay_out_labelled_row(this, label, combobox);
  // Comes last, as it may take away the editability set above.
  set_state(state);
}

std::string ComboBox::input() const {
  assert_gui_thread();
  return combobox->currentText().toStdString();
}

// Adding an entry that is already listed does nothing; the comparison is exact, including case.
void ComboBox::add_entry(const std::string& entry) {
  assert_gui_thread();
  const QString text = qstr(entry);
  for (int i = 0; i < combobox->count(); ++i) {
    if (combobox->itemText(i) == text) return;
  }
  combobox->addItem(text);
}

void ComboBox::set_values(const std::vector<std::string>& values) {
  assert_gui_thread();
  // Remember the text first: clearing and refilling the list changes what is shown.
  const QString shown = combobox->currentText();
  {
    // Replacing the choices must not look like a choice made by the user.
    QSignalBlocker quiet(combobox);
    combobox->clear();
    for (const auto& value : values) combobox->addItem(qstr(value));
  }
  const int kept = combobox->findText(shown);
  // Editable: the text stays even when it is not among the new choices. The index is set first
  // because that overwrites the text field. Not editable: the former choice if still listed,
  // otherwise the first, or none for an empty list. With "gamma" shown and the new values "alpha"
  // and "beta", an editable box keeps "gamma", a read-only one changes to "alpha".
  if (combobox->isEditable()) {
    if (kept >= 0) combobox->setCurrentIndex(kept);
    combobox->setEditText(shown);
  } else {
    combobox->setCurrentIndex(kept >= 0 ? kept : (values.empty() ? -1 : 0));
  }
}

std::vector<std::string> ComboBox::values() const {
  assert_gui_thread();
  std::vector<std::string> values;
  for (int i = 0; i < combobox->count(); ++i) values.push_back(combobox->itemText(i).toStdString());
  return values;
}

void ComboBox::set_state(InputState state) {
  assert_gui_thread();
  _state = state;
  switch (state) {
    case InputState::normal:
      combobox->setEditable(true);
      combobox->setEnabled(true);
      break;
    case InputState::readonly:
      // The user can still pick from the list but not type. The text field goes away, so input()
      // then reports the selected entry.
      combobox->setEditable(false);
      combobox->setEnabled(true);
      break;
    case InputState::disabled:
      // Editability is left as it was, so the box keeps showing the same text.
      combobox->setEnabled(false);
      break;
  }
}

// ---------------------------------------------------------------------------------------------

Entry::Entry(QWidget* parent, const std::string& entry_label, InputState state) : QWidget(parent) {
  assert_gui_thread();
  label = plain_label(entry_label, this);
  entry = new QLineEdit(this);
  lay_out_labelled_row(this, label, entry);
  set_state(state);
}

std::string Entry::input() const {
  assert_gui_thread();
  return entry->text().toStdString();
}

void Entry::set_state(InputState state) {
  assert_gui_thread();
  _state = state;
  // Both properties are set on every call, so nothing of the former state lingers. Read-only text
  // can still be selected and copied, unlike in a disabled field.
  entry->setReadOnly(state == InputState::readonly);
  entry->setEnabled(state != InputState::disabled);
}

// ---------------------------------------------------------------------------------------------

DeviceTableBase::DeviceTableBase(QWidget* parent, const std::vector<std::string>& row_names, Clock clock)
    : QWidget(parent), _clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTime(); })) {
  assert_gui_thread();
  // Data column 0 is the status, which _set_status() relies on; the unnamed second one is a narrow
  // strip.
  table = new Table(this, {"Status", ""}, row_names, "Devices");
  QHeaderView* header = table->treeview->header();
  // Otherwise Qt would stretch the last column and override its fixed 10 px. The status column
  // takes the spare width instead.
  header->setStretchLastSection(false);
  header->setSectionResizeMode(1, QHeaderView::Stretch);
  header->setSectionResizeMode(2, QHeaderView::Fixed);
  header->resizeSection(2, 10);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(table);
}

std::size_t DeviceTableBase::_add_device_row(const std::string& name, const std::string& address,
                                             const std::string& message) {
  // Read before the append: the count so far is the new row's number. With 3 rows present it
  // returns 3, to be passed to _set_status() and _add_time_stamped().
  const std::size_t row = table->n_rows();
  table->add_row(fmt::format("{} ({})", name, address), {message});
  return row;
}

// Overwrites the row's current message; _add_time_stamped() keeps a history instead.
void DeviceTableBase::_set_status(std::size_t row, const std::string& message) { table->set_cell(row, 0, message); }

// Appends a sub-row with the time in the name column and the message under "Status", leaving the
// row's own status as it is. The time comes from _clock, so a clock passed to the constructor
// determines the stamps.
void DeviceTableBase::_add_time_stamped(std::size_t row, const std::string& message) {
  const QString stamp = _clock().toString("dd.MM.yyyy HH:mm:ss");
  table->add_sub_row(row, stamp.toStdString(), {message});
}

}  // namespace brivane_firmware_api
