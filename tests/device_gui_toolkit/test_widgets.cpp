// The GUI toolkit's widgets, on Qt's offscreen platform. Questions are asked from a std::thread,
// as a background job asks them, and answered on this (the GUI) thread; the tests spin the event
// loop only until a condition holds, never for a fixed time.

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTreeWidget>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/device_gui/user_input.hpp"
#include "brivane_firmware_api/device_gui/widgets.hpp"
#include "tests/support/log_capture.hpp"

using namespace brivane_firmware_api;
using brivane_test::LogCapture;

namespace {

// Narrows captured records to this logger, so messages from elsewhere cannot upset the exact
// comparisons.
const std::string WIDGETS_LOGGER = "brivane.gui.widgets";

// Runs one question on its own thread, as a job does; keeps its answer or its error.
template <typename R>
class Asker {
 public:
  // The thread is started in the body, not in the initialiser list, because its lambda uses
  // members declared after _thread, and these must be initialised first.
  Asker(UserInputChoiceWidget& widget, std::function<R()> ask) : _widget(&widget) {
    _thread = std::thread([this, ask = std::move(ask)] {
      try {
        _result = ask();
      } catch (...) {
        // An exception leaving a thread's function would end the whole program, so it is kept for
        // error_text() to examine.
        _error = std::current_exception();
      }
      // Set last: whoever reads true here also sees the finished result or error, which are not
      // atomic themselves.
      _done = true;
    });
  }
  // Destroying a thread that is still joinable ends the program. After a successful finished() the
  // thread is already joined and the widget is not touched, which matters where a test deletes the
  // widget before this object goes.
  ~Asker() {
    // A failed check may leave the question pending: release it so the thread can end.
    if (_thread.joinable()) {
      if (!_done) _widget->release();
      _thread.join();
    }
  }
  // The running thread holds a pointer to this object, so it must stay at one address.
  Asker(const Asker&) = delete;
  Asker& operator=(const Asker&) = delete;

  // Keeps the GUI loop running until the question has returned; then its outcome may be read.
  bool finished() {
    // Spins the event loop while it waits, up to 20 seconds. A plain join would block the GUI
    // thread, which the question needs in order to be shown and answered.
    const bool ok = QTest::qWaitFor([&] { return _done.load(); }, 20000);
    // Joins only when the thread is known to be ending, so this cannot hang. Call finished() once:
    // after a success there is nothing left to join, and a second join would throw.
    if (ok) _thread.join();
    return ok;
  }
  // Read this only after finished() returned true; before that the thread may still be writing it.
  const R& result() const { return _result; }
  // Empty text means that the question returned normally. The prefix puts the exception's type
  // into the text, so comparing one string checks both type and message.
  std::string error_text() const {
    if (!_error) return {};
    try {
      std::rethrow_exception(_error);
    } catch (const WaitTimeout& e) {
      return std::string("WaitTimeout: ") + e.what();
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
  }

 private:
  // Not owned; used only to release a question that is still pending in the destructor.
  UserInputChoiceWidget* _widget;
  std::thread _thread;
  // Written by the asking thread and polled by the GUI thread, so it must be atomic.
  std::atomic<bool> _done{false};
  R _result{};
  std::exception_ptr _error;
};

// True only if every button is in the given state. With some buttons on and some off it is false
// for either argument, so waiting on it waits for all of them.
bool all_enabled(const UserInputChoiceWidget& widget, bool enabled) {
  for (QPushButton* button : widget.buttons) {
    if (button->isEnabled() != enabled) return false;
  }
  return true;
}

// Calls fn on the current thread and turns its exception into text with the type in front. A call
// that returns normally gives a fixed text that matches no expected error.
template <typename Fn>
std::string thrown_text(Fn&& fn) {
  try {
    fn();
  } catch (const InvalidValue& e) {
    return std::string("InvalidValue: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "nothing thrown";
}

// The least a DeviceTable needs from a device here: a name and an address, which make up the row
// title, and equality, which decides whether a message goes to an existing row.
struct FakeDevice {
  std::string device_name;
  std::string device_address;
  const std::string& name() const { return device_name; }
  const std::string& address() const { return device_address; }
  // Two scan records of one sensor are one device.
  bool operator==(const FakeDevice& other) const { return device_address == other.device_address; }
};

// Reads the rows from top to bottom as shown, not by identifier, and leaves out sub-rows. Column 0
// of the view holds the row name, so data column 0 of the table is column 1 of the view.
std::vector<std::string> top_level_names(const Table& table) {
  std::vector<std::string> names;
  for (int i = 0; i < table.treeview->topLevelItemCount(); ++i) {
    names.push_back(table.treeview->topLevelItem(i)->text(0).toStdString());
  }
  return names;
}

using Strings = std::vector<std::string>;

}  // namespace

// Lets Qt Test store these functions in a data table and fetch them again. The macro specialises a
// Qt template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(std::function<QLabel*(QWidget*)>)

class TestWidgets : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // ---- ListWithScrollbar
  void list_selection_is_the_selected_lines_data_in_line_order() {
    ListWithScrollbar<int> list(nullptr, 5);
    QCOMPARE(list.scrollbar, list.listbox->verticalScrollBar());
    QVERIFY(list.get_selection().empty());  // nothing selected: nothing, not everything

    list.append_item("ten", 10);
    list.append_item("twenty", 20);
    list.append_item("thirty", 30);
    QVERIFY(list.get_selection().empty());

    // Selected from the bottom up on purpose: the answer must follow the lines, 10 before 30, and
    // not the order of selection.
    list.listbox->item(2)->setSelected(true);
    list.listbox->item(0)->setSelected(true);
    QCOMPARE(list.get_selection(), (std::vector<int>{10, 30}));

    list.select_indexes({1});
    QCOMPARE(list.get_selection(), (std::vector<int>{20}));
    // A line that is not there changes nothing.
    QVERIFY_THROWS_EXCEPTION(InvalidValue, list.select_indexes({0, 3}));
    QCOMPARE(list.get_selection(), (std::vector<int>{20}));

    list.clear();
    QCOMPARE(list.listbox->count(), 0);
    QVERIFY(list.item_data().empty());
    // The first line after a clear must carry its own data, which shows that lines and data were
    // emptied together.
    list.append_item("forty", 40);
    QCOMPARE(list.item_data(), (std::vector<int>{40}));
  }

  void list_line_without_data_keeps_its_text_as_data() {
    ListWithScrollbar<> list;
    list.append_item("C0:11:22:33:AB:CD");
    // With a text and separate data, the text is shown and the data is what the selection returns.
    list.append_item("shown", "kept");
    QCOMPARE(list.item_data(), (Strings{"C0:11:22:33:AB:CD", "kept"}));
    QCOMPARE(list.listbox->item(1)->text(), QString("shown"));
    list.select_indexes({0, 1});
    QCOMPARE(list.get_selection(), (Strings{"C0:11:22:33:AB:CD", "kept"}));
  }

  // ---- Table
  void table_set_cell_beyond_the_edges_creates_columns_and_rows() {
    Table table(nullptr, {"a"}, {"x"}, "names");
    // Row and column count from zero, so writing to row 3, column 2 of a table with one row and
    // one column grows it to four rows and three columns.
    table.set_cell(3, 2, "v");
    QCOMPARE(table.n_cols(), std::size_t{3});
    QCOMPARE(table.n_rows(), std::size_t{4});
    QCOMPARE(table.column_name(0), std::string("a"));
    QCOMPARE(table.column_name(1), std::string(""));  // not numbered by the view
    QCOMPARE(table.column_name(2), std::string(""));
    QCOMPARE(table.treeview->headerItem()->text(0), QString("names"));
    // Rows created on the way get an empty name; the given row keeps its own.
    QCOMPARE(top_level_names(table), (Strings{"x", "", "", ""}));
    QCOMPARE(table.cell(3, 2), std::string("v"));
    for (std::size_t row = 0; row < 4; ++row) {
      for (std::size_t column = 0; column < 3; ++column) {
        // Of the twelve cells only the one written may hold text; the other eleven must read as
        // empty.
        if (row != 3 || column != 2) QCOMPARE(table.cell(row, column), std::string(""));
      }
    }
    QCOMPARE(Table::row_number(table.treeview->topLevelItem(3)), std::optional<std::size_t>(3));

    // Five values for a table of four rows add a fifth row, whose cells in the older columns stay
    // empty.
    table.add_column("b", {"b0", "b1", "b2", "b3", "b4"});
    QCOMPARE(table.n_cols(), std::size_t{4});
    QCOMPARE(table.n_rows(), std::size_t{5});
    QCOMPARE(table.cell(4, 3), std::string("b4"));
    QCOMPARE(table.cell(4, 0), std::string(""));
  }

  void table_row_identifier_follows_creation_not_position() {
    Table table(nullptr, {"value"});
    table.add_row("first", {"1"});
    table.add_row("second", {"2"});
    // Shown at position 0, but created third, so its identifier is 2 and the rows before it keep
    // theirs.
    table.insert_row("inserted", {"0"}, 0);
    QCOMPARE(table.n_rows(), std::size_t{3});
    QCOMPARE(top_level_names(table), (Strings{"inserted", "first", "second"}));
    QCOMPARE(Table::row_number(table.treeview->topLevelItem(0)), std::optional<std::size_t>(2));
    // Rows are addressed by identifier.
    table.set_cell(2, 0, "changed");
    QCOMPARE(table.treeview->topLevelItem(0)->text(1), QString("changed"));
    // Identifier 0 still means the row named first, although it is now second in the view.
    QCOMPARE(table.cell(0, 0), std::string("1"));
    // Past the end is the end.
    table.insert_row("last", {}, 99);
    QCOMPARE(top_level_names(table).back(), std::string("last"));
  }

  void table_clear_content_keeps_the_columns() {
    Table table(nullptr, {"a", "b"}, {"x", "y"});
    // A sub-row is added so that clearing also has to deal with nested rows.
    table.add_sub_row(1, "child", {"c"});
    table.clear_content();
    QCOMPARE(table.n_rows(), std::size_t{0});
    QCOMPARE(table.treeview->topLevelItemCount(), 0);
    QCOMPARE(table.n_cols(), std::size_t{2});
    QCOMPARE(table.column_name(1), std::string("b"));

    // Three values in a table of two columns create a third column without a name. Identifiers
    // start again too, so this row is 0 and not 2.
    table.add_row("z", {"1", "2", "3"});
    QCOMPARE(table.n_cols(), std::size_t{3});
    QCOMPARE(table.column_name(2), std::string(""));
    QCOMPARE(Table::row_number(table.treeview->topLevelItem(0)), std::optional<std::size_t>(0));
    QCOMPARE(table.cell(0, 2), std::string("3"));
  }

  void selectable_table_reports_selection_by_identifier_to_one_listener() {
    SelectableTable table(nullptr, {"v"}, {"r0", "r1"});
    // The view now shows r2, r0, r1, which are identifiers 2, 0 and 1, so a mix-up of position and
    // identifier cannot go unnoticed.
    table.insert_row("r2", {}, 0);  // shown first
    int calls = 0;
    table.set_row_selection_cb([&] { ++calls; });
    QCOMPARE(thrown_text([&] { table.set_row_selection_cb([] {}); }),
             std::string("InvalidValue: A row selection callback may only be set once"));

    table.set_selected_row(1);
    QCOMPARE(table.get_selected_row(), (std::vector<std::size_t>{1}));
    QCOMPARE(calls, 1);

    table.set_selected_row(2);  // replaces the previous selection
    QCOMPARE(table.get_selected_row(), (std::vector<std::size_t>{2}));
    // Identifier 2 is the first line of the view, because r2 was inserted at the top.
    QCOMPARE(table.treeview->topLevelItem(0)->isSelected(), true);
    QCOMPARE(calls, 2);

    table.set_selected_row(7);  // no such row: selection unchanged, listener still told
    QCOMPARE(table.get_selected_row(), (std::vector<std::size_t>{2}));
    QCOMPARE(calls, 3);

    // A selection made in the view itself reaches the listener too.
    table.treeview->topLevelItem(2)->setSelected(true);
    // Only a lower bound: how many notices one change in the view causes is not laid down here.
    QVERIFY(calls >= 4);
    // The view's third line is identifier 1, selected in addition to identifier 2. The result
    // follows the view from top to bottom, hence 2 before 1.
    QCOMPARE(table.get_selected_row(), (std::vector<std::size_t>{2, 1}));
  }

  // ---- ProgressBarWithIndicator
  void progress_rejects_values_outside_zero_to_one_data() {
    // Qt Test calls this slot first and then runs the test of the same name once per row, which
    // reads its values with QFETCH.
    QTest::addColumn<double>("value");
    QTest::newRow("above one") << 1.2;
    QTest::newRow("below zero") << -0.01;
    // Every ordered comparison with NaN is false, so a check written as "below 0 or above 1" would
    // let it through.
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN();
  }
  void progress_rejects_values_outside_zero_to_one() {
    QFETCH(double, value);
    ProgressBarWithIndicator bar;
    // Starts from a value other than zero, so that the last check can tell an untouched bar from
    // one that was reset.
    bar.progress(0.3);
    QCOMPARE(thrown_text([&] { bar.progress(value); }),
             std::string("InvalidValue: Progress value must be 0 <= val <= 1"));
    QCOMPARE(bar.value(), 0.3);
  }

  void progress_never_runs_backwards() {
    LogCapture log;
    ProgressBarWithIndicator bar;
    bar.progress(0.7);
    bar.progress(0.5);
    QCOMPARE(bar.value(), 0.7);
    // The widget's own bar counts in whole steps: 0.7 shows as 700, and the refused 0.5 would have
    // shown as 500.
    QCOMPARE(bar.bar->value(), 700);
    QCOMPARE(log.messages(WIDGETS_LOGGER),
             Strings{"Progress must increase (current=0.700000, new=0.500000). Probably a bug when test run finishes."});
    QCOMPARE(log.records().at(0).level, LogLevel::warning);
    bar.progress(0.7);  // standing still is no step back
    bar.progress(1.0);
    QCOMPARE(bar.bar->value(), bar.bar->maximum());
    // Still the one warning from the step back: neither the repeated 0.7 nor the rise to 1.0 adds
    // another.
    QCOMPARE(log.messages(WIDGETS_LOGGER).size(), std::size_t{1});
  }

  void progress_indicator_colours_and_reset() {
    ProgressBarWithIndicator bar;
    // Taken before any state is shown, so that reset() can be checked against the real starting
    // colour.
    const QColor own = bar.indicator_color();
    bar.indicate_active();
    QCOMPARE(bar.indicator_color(), QColor(Qt::yellow));
    bar.progress(0.4);
    // A failed finish fills the bar as well, although progress had only reached 0.4; only the
    // colour tells it from success.
    bar.finish(false);
    QCOMPARE(bar.indicator_color(), QColor(Qt::red));
    QCOMPARE(bar.bar->value(), bar.bar->maximum());
    bar.reset();
    QCOMPARE(bar.indicator_color(), own);
    QCOMPARE(bar.bar->value(), 0);
    // Below the values shown before, so it would be refused as a step back had reset() not
    // forgotten them.
    bar.progress(0.2);  // after a reset the bar starts again from zero
    QCOMPARE(bar.value(), 0.2);
    bar.finish(true);
    QCOMPARE(bar.indicator_color(), QColor(Qt::green));
    QCOMPARE(bar.value(), 1.0);
  }

  // ---- UserInputChoiceWidget
  void choice_first_press_is_the_answer_and_a_second_is_refused() {
    LogCapture log;
    // Each option carries its answer as std::any, which is read back only by naming the exact
    // stored type. The strings are therefore built as std::string; a bare literal would be stored
    // as a const char pointer.
    UserInputChoiceWidget widget(nullptr, "Which one?",
                                 {{"Left", std::string("L")}, {"Save & exit", std::string("S")}, {"Right", 3}});
    widget.show();
    QVERIFY(all_enabled(widget, false));
    const QColor own = widget.label_color();

    // activate() blocks its caller until there is an answer, so it runs on the asking thread while
    // this one keeps the event loop going and presses the buttons.
    Asker<std::optional<std::any>> asker(widget, [&] { return widget.activate(QColor(Qt::blue)); });
    QTRY_VERIFY(all_enabled(widget, true));
    QCOMPARE(widget.label_color(), QColor(Qt::blue));
    widget.buttons[1]->click();
    // Calls the method directly, since click() does nothing on a button that is disabled by then.
    widget.select_option(0);  // a second press
    QVERIFY(asker.finished());
    QVERIFY(asker.error_text().empty());
    QVERIFY(asker.result().has_value());
    QCOMPARE(std::any_cast<std::string>(*asker.result()), std::string("S"));
    // The index stays readable after the question has returned, and the refused press has not
    // changed it.
    QCOMPARE(widget.selected_index(), std::optional<std::size_t>(1));

    // The answer stays on show alone; the asking colour and the buttons are taken back.
    QTRY_VERIFY(all_enabled(widget, false));
    QCOMPARE(widget.label_color(), own);
    QVERIFY(widget.buttons[0]->isHidden());
    QVERIFY(!widget.buttons[1]->isHidden());
    QVERIFY(widget.buttons[2]->isHidden());
    QCOMPARE(log.messages(WIDGETS_LOGGER),
             (Strings{"Option `Save & exit` selected",
                      "Cannot select option `Left` since option `Save & exit` already selected"}));
    QCOMPARE(log.records().at(1).level, LogLevel::warning);

    // Brings the hidden buttons back but leaves them disabled: only the next activate() enables
    // them.
    widget.reset();
    QVERIFY(all_enabled(widget, false));
    for (QPushButton* button : widget.buttons) QVERIFY(!button->isHidden());

    // Asked again, the earlier answer is forgotten.
    Asker<std::optional<std::any>> again(widget, [&] { return widget.activate(std::nullopt); });
    QTRY_VERIFY(all_enabled(widget, true));
    QVERIFY(!widget.selected_index().has_value());
    QCOMPARE(widget.label_color(), own);  // no asking colour given: left alone
    widget.buttons[2]->click();
    QVERIFY(again.finished());
    // The third option holds an int, so the cast names int here where the second option needed
    // std::string.
    QCOMPARE(std::any_cast<int>(*again.result()), 3);
  }

  void choice_times_out_with_the_time_out_in_the_text_data() {
    QTest::addColumn<double>("timeout");
    QTest::addColumn<QString>("text");
    QTest::newRow("a fraction") << 0.2 << "WaitTimeout: No user input within timeout=0.20s";
    QTest::newRow("whole seconds, two decimals") << 1.0 << "WaitTimeout: No user input within timeout=1.00s";
  }
  void choice_times_out_with_the_time_out_in_the_text() {
    QFETCH(double, timeout);
    QFETCH(QString, text);
    UserInputBooleanChoiceWidget widget(nullptr, "Ready?");
    widget.show();
    // Nobody presses a button, so only the time-out can end this question.
    Asker<std::optional<bool>> asker(widget, [&] { return widget.activate(QColor(Qt::yellow), timeout); });
    QVERIFY(asker.finished());
    QCOMPARE(QString::fromStdString(asker.error_text()), text);
    // Retried, not checked once: the asking thread may return before the GUI thread has carried
    // out the change of colour.
    QTRY_COMPARE(widget.label_color(), QColor(Qt::red));
    QTRY_VERIFY(all_enabled(widget, false));
    QVERIFY(!widget.selected_index().has_value());
  }

  void boolean_choice_answers_and_colours_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("show_selection");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("accept") << 0 << true << true << QColor(Qt::green);
    QTest::newRow("reject") << 1 << true << false << QColor(Qt::red);
    // An invalid QColor stands for "the label keeps its own colour", which the test looks up from
    // the widget itself.
    QTest::newRow("accept, selection not shown") << 0 << false << true << QColor();
  }
  void boolean_choice_answers_and_colours() {
    QFETCH(int, button);
    QFETCH(bool, show_selection);
    QFETCH(bool, answer);
    QFETCH(QColor, colour);
    UserInputBooleanChoiceWidget widget(nullptr, "Ship it?", "Ship", "Keep", show_selection);
    widget.show();
    // Read before the question is asked, because asking turns the label yellow.
    const QColor expected = colour.isValid() ? colour : widget.label_color();
    QCOMPARE(widget.buttons[0]->text(), QString("Ship"));
    QCOMPARE(widget.buttons[1]->text(), QString("Keep"));
    Asker<std::optional<bool>> asker(widget, [&] { return widget.activate(); });
    QTRY_VERIFY(all_enabled(widget, true));
    QCOMPARE(widget.label_color(), QColor(Qt::yellow));
    widget.buttons[static_cast<std::size_t>(button)]->click();
    QVERIFY(asker.finished());
    // A rejection is an optional holding false, which differs from the empty optional of a
    // question that got no answer.
    QCOMPARE(asker.result(), std::optional<bool>(answer));
    QTRY_VERIFY(all_enabled(widget, false));
    QCOMPARE(widget.label_color(), expected);
  }

  void choice_released_by_leaving_its_scope_gives_no_answer() {
    UserInputBooleanChoiceWidget widget(nullptr, "Ready?");
    widget.show();
    // An optional lets the question start inside the scope and be examined after it. emplace()
    // builds the Asker in place, as it can be neither copied nor moved.
    std::optional<Asker<std::optional<bool>>> asker;
    {
      // Leaving the block ends this scope object, and that has to release the waiting question.
      auto scope = widget.enter();
      asker.emplace(scope.widget(), [&] { return widget.activate(); });
      QTRY_VERIFY(all_enabled(widget, true));
    }
    QVERIFY(asker->finished());
    QVERIFY(asker->error_text().empty());
    QCOMPARE(asker->result(), std::optional<bool>());
    QTRY_VERIFY(all_enabled(widget, false));
  }

  void choice_destroyed_while_asking_gives_no_answer() {
    // Created with new so that it can be destroyed in the middle of a question.
    auto* widget = new UserInputBooleanChoiceWidget(nullptr, "Ready?");
    widget->show();
    // 60 seconds is longer than the 20 that finished() waits, so a time-out cannot be what ends
    // the question.
    Asker<std::optional<bool>> asker(*widget, [&] { return widget->activate(QColor(Qt::yellow), 60.0); });
    QTRY_VERIFY(all_enabled(*widget, true));
    delete widget;
    QVERIFY(asker.finished());
    QVERIFY(asker.error_text().empty());
    QCOMPARE(asker.result(), std::optional<bool>());
    QCoreApplication::processEvents();  // the widget's late changes are dropped, not run on freed memory
  }

  void choice_asked_on_the_gui_thread_is_refused() {
    UserInputBooleanChoiceWidget widget(nullptr, "Ready?");
    // The zero time-out keeps the test from standing still for long should the question be let
    // through.
    QVERIFY_THROWS_EXCEPTION(std::logic_error, widget.activate(QColor(Qt::yellow), 0.0));
    QVERIFY(all_enabled(widget, false));
  }

  // ---- DeviceTable
  void device_table_keeps_one_row_per_sensor_with_time_stamped_messages() {
    QDateTime now(QDate(2026, 3, 4), QTime(5, 6, 7));
    // The table gets its clock as a function that reads the local variable by reference, so
    // changing that variable moves the table's time.
    DeviceTable<FakeDevice> table(nullptr, {}, {}, [&] { return now; });
    const FakeDevice a{"TAVO AB:CD", "C0:11:22:33:AB:CD"};
    // Same address, other name: equal to the first device, so its message must join that row, and
    // the row keeps the title it was created with.
    const FakeDevice a_rescanned{"TAVO renamed", "C0:11:22:33:AB:CD"};
    const FakeDevice b{"TAVO 12:34", "C0:11:22:33:12:34"};

    table.add_message(a, "Connecting");
    // Twenty hours after 05:06:07 on 4 March is 01:06:07 on 5 March, so the date in the stamp has
    // to change along with the time.
    now = now.addSecs(3600 * 20);
    table.add_message(a, "Done");
    table.add_message(b, "Failed");
    table.add_message(a_rescanned, "Again");

    QCOMPARE(table.table->treeview->headerItem()->text(0), QString("Devices"));
    QCOMPARE(table.table->column_name(0), std::string("Status"));
    QCOMPARE(table.table->column_name(1), std::string(""));
    QCOMPARE(top_level_names(*table.table), (Strings{"TAVO AB:CD (C0:11:22:33:AB:CD)", "TAVO 12:34 (C0:11:22:33:12:34)"}));
    QCOMPARE(table.devices().size(), std::size_t{2});
    // The row itself shows the latest message; the earlier ones remain as sub-rows, oldest first.
    QCOMPARE(table.table->cell(0, 0), std::string("Again"));
    QCOMPARE(table.table->cell(1, 0), std::string("Failed"));

    QTreeWidgetItem* row = table.table->row_item(0);
    QVERIFY(!row->isExpanded());
    QCOMPARE(row->childCount(), 3);
    const Strings stamps{"04.03.2026 05:06:07", "05.03.2026 01:06:07", "05.03.2026 01:06:07"};
    const Strings messages{"Connecting", "Done", "Again"};
    for (int i = 0; i < 3; ++i) {
      QCOMPARE(row->child(i)->text(0).toStdString(), stamps[static_cast<std::size_t>(i)]);
      QCOMPARE(row->child(i)->text(1).toStdString(), messages[static_cast<std::size_t>(i)]);
    }

    table.clear_content();
    QVERIFY(table.devices().empty());
    QCOMPARE(table.table->n_rows(), std::size_t{0});
    QCOMPARE(table.table->n_cols(), std::size_t{2});
    table.add_message(b, "Back");
    QCOMPARE(top_level_names(*table.table), (Strings{"TAVO 12:34 (C0:11:22:33:12:34)"}));
    // One sub-row only: the message from before the clear must not come back with the device.
    QCOMPARE(table.table->row_item(0)->childCount(), 1);
  }

  void device_table_finds_a_devices_own_row_when_rows_outnumber_devices() {
    const FakeDevice given{"TAVO given", "C0:00:00:00:00:01"};
    const FakeDevice later{"TAVO later", "C0:00:00:00:00:02"};
    // Two rows but one device, so row numbers and device positions drift apart. The next device is
    // the second known one yet gets row 2; taking its position as the row would write into the
    // spare row.
    DeviceTable<FakeDevice> table(nullptr, {"given row", "spare row"}, {given});
    table.add_message(later, "first");
    table.add_message(later, "second");
    table.add_message(given, "hello");
    QCOMPARE(top_level_names(*table.table), (Strings{"given row", "spare row", "TAVO later (C0:00:00:00:00:02)"}));
    QCOMPARE(table.table->cell(2, 0), std::string("second"));
    QCOMPARE(table.table->cell(1, 0), std::string(""));
    QCOMPARE(table.table->cell(0, 0), std::string("hello"));
    QCOMPARE(table.table->row_item(2)->childCount(), 2);
    QCOMPARE(table.table->row_item(1)->childCount(), 0);
  }

  // ---- ComboBox and Entry
  void combo_box_choices() {
    ComboBox combo(nullptr, "Mode", {"auto", "manual"}, InputState::readonly);
    QCOMPARE(combo.input(), std::string("auto"));
    QVERIFY(!combo.combobox->isEditable());
    // Adding a choice that already exists leaves the list as it is.
    combo.add_entry("manual");
    combo.add_entry("off");
    QCOMPARE(combo.values(), (Strings{"auto", "manual", "off"}));

    combo.combobox->setCurrentIndex(1);
    combo.set_values({"off", "manual"});
    QCOMPARE(combo.input(), std::string("manual"));  // still a choice: still shown
    // The shown value is not among the new choices, so the first of them takes its place.
    combo.set_values({"x", "y"});
    QCOMPARE(combo.input(), std::string("x"));

    combo.set_state(InputState::disabled);
    QVERIFY(!combo.combobox->isEnabled());
    QCOMPARE(combo.state(), InputState::disabled);
    // The normal state also makes the box editable, which it was not when created read-only.
    combo.set_state(InputState::normal);
    QVERIFY(combo.combobox->isEnabled());
    QVERIFY(combo.combobox->isEditable());
  }

  void combo_box_typed_text_is_the_input_and_no_new_choice() {
    ComboBox combo(nullptr, "Name");
    // Without any values given, the box holds a single empty choice.
    QCOMPARE(combo.values(), Strings{""});
    QCOMPARE(combo.input(), std::string(""));
    combo.show();
    combo.combobox->setFocus();
    QTest::keyClicks(combo.combobox, "typed");
    // Return in an editable Qt combo box by default adds the typed text to its list; the check on
    // the values makes sure that this does not happen here.
    QTest::keyClick(combo.combobox, Qt::Key_Return);
    QCOMPARE(combo.input(), std::string("typed"));
    QCOMPARE(combo.values(), Strings{""});
    // Typed text survives a new list even though it is not in it, unlike a value that was picked
    // from the old list.
    combo.set_values({"a", "b"});
    QCOMPARE(combo.input(), std::string("typed"));
  }

  void entry_input_and_state() {
    Entry entry(nullptr, "Subject", InputState::readonly);
    entry.show();
    entry.entry->setFocus();
    QTest::keyClicks(entry.entry, "abc");
    QCOMPARE(entry.input(), std::string(""));  // read-only takes no typing
    entry.set_state(InputState::normal);
    // The same keys as before now arrive, so the empty input above was due to the read-only state
    // and not to the way of typing.
    QTest::keyClicks(entry.entry, "abc");
    QCOMPARE(entry.input(), std::string("abc"));
    entry.set_state(InputState::disabled);
    QVERIFY(!entry.entry->isEnabled());
    QCOMPARE(entry.state(), InputState::disabled);
  }

  // ---- Text from outside shows as it is
  void outside_text_is_plain_data() {
    QTest::addColumn<std::function<QLabel*(QWidget*)>>("make");
    QTest::newRow("combo box label") << std::function<QLabel*(QWidget*)>([](QWidget* parent) {
      // Only the label is returned; the widget itself belongs to the parent, which deletes it at
      // the end of the test.
      return (new ComboBox(parent, "<b>x</b>"))->label;
    });
    QTest::newRow("entry label") << std::function<QLabel*(QWidget*)>([](QWidget* parent) {
      return (new Entry(parent, "<b>x</b>"))->label;
    });
    QTest::newRow("question") << std::function<QLabel*(QWidget*)>([](QWidget* parent) {
      return (new UserInputBooleanChoiceWidget(parent, "<b>x</b>"))->label;
    });
  }
  void outside_text_is_plain() {
    QFETCH(std::function<QLabel*(QWidget*)>, make);
    QWidget parent;
    QLabel* label = make(&parent);
    parent.show();
    // Read as markup, the text would be one bold x, far narrower than the eight characters.
    QVERIFY(label->sizeHint().width() >= label->fontMetrics().horizontalAdvance("<b>x</b>"));
    // text() returns the string as it was set, whether or not it is drawn as markup, so this check
    // could not replace the one on the width.
    QCOMPARE(label->text(), QString("<b>x</b>"));
  }
};

// The test class is declared in this .cpp, so its moc output has to be included after it.
QTEST_MAIN(TestWidgets)
#include "test_widgets.moc"
