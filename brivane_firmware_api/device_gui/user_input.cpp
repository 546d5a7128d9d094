/*
 * Lets a worker thread ask a question and wait for a button press, with mutex-guarded state
 * between the two threads. activate() clears the last answer, queues the widget changes for the
 * GUI thread and sleeps on a condition variable. select_option() records the first press, runs the
 * subclass hook and only then wakes the sleeper; release() and the destructor wake it without
 * choosing anything. An answer hides the other buttons and activate() only enables them, so
 * reset() has to run before the question is shown in full again.
 */
#include "brivane_firmware_api/device_gui/user_input.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>

#include <fmt/format.h>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/device_gui/gui_thread.hpp"

namespace brivane_firmware_api {

namespace {
Logger& widgets_log() { return get_logger("brivane.gui.widgets"); }
}  // namespace

// What the asking thread and the GUI thread share. It outlives the widget as long as a waiting
// thread holds it, so the widget can be destroyed while a job still waits for an answer.
struct UserInputChoiceWidget::Shared {
  explicit Shared(std::vector<UserInputOptions> opts) : options(std::move(opts)) {}

  // Read by both threads without the mutex, which works only because it never changes after
  // construction.
  const std::vector<UserInputOptions> options;
  std::mutex mutex;
  std::condition_variable changed;
  bool selection_event = false;        // an answer was chosen or the widget released
  // Set before selection_event, so a value here does not yet mean the waiting thread may go on.
  std::optional<std::size_t> chosen;   // the index of the answer
  bool alive = true;                   // the widget exists; posting to it is allowed
  std::deque<std::function<void()>> posted;  // changes waiting for the GUI thread
};

UserInputChoiceWidget::UserInputChoiceWidget(QWidget* parent, const std::string& question,
                                             std::vector<UserInputOptions> options)
    : QWidget(parent), _shared(std::make_shared<Shared>(std::move(options))) {
  assert_gui_thread();
  label = new QLabel(this);
  label->setTextFormat(Qt::PlainText);
  label->setText(QString::fromStdString(question));
  // Without this the label would not paint its Window colour and set_label_color() would have no
  // visible effect.
  label->setAutoFillBackground(true);
  _default_background = label->palette().color(QPalette::Window);

  button_frame = new QWidget(this);
  auto* button_row = new QHBoxLayout(button_frame);
  button_row->setContentsMargins(0, 0, 0, 0);
  for (std::size_t i = 0; i < _shared->options.size(); ++i) {
    // A button reads "&" as the mark of a keyboard shortcut; the answer's text is shown as it is.
    QString text = QString::fromStdString(_shared->options[i].display_txt);
    text.replace('&', QStringLiteral("&&"));
    auto* button = new QPushButton(text, button_frame);
    button->setEnabled(false);
    // The index is captured by value because the loop variable is gone by the time of a press.
    QObject::connect(button, &QPushButton::clicked, this, [this, i] { select_option(i); });
    button_row->addWidget(button);
    buttons.push_back(button);
  }

  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(label, 0, 0);
  layout->addWidget(button_frame, 0, 1);
  layout->setColumnStretch(0, 1);
  layout->setColumnStretch(1, 1);
}

// Clearing alive under the mutex shuts out later posts: the woken thread's closing _post_to_gui()
// call returns without touching the widget.
UserInputChoiceWidget::~UserInputChoiceWidget() {
  std::lock_guard lock(_shared->mutex);
  _shared->alive = false;
  _shared->selection_event = true;
  _shared->changed.notify_all();
}

const std::vector<UserInputOptions>& UserInputChoiceWidget::options() const { return _shared->options; }

std::optional<std::size_t> UserInputChoiceWidget::selected_index() const {
  std::lock_guard lock(_shared->mutex);
  return _shared->chosen;
}

void UserInputChoiceWidget::_post_to_gui(const std::shared_ptr<Shared>& shared, QObject* target,
                                         std::function<void()> change) {
  // Under the lock the destructor cannot run meanwhile; once posted, Qt drops the call if the
  // widget is destroyed before the GUI thread gets to it.
  std::lock_guard lock(shared->mutex);
  if (!shared->alive) return;
  shared->posted.push_back(std::move(change));
  // The slot is looked up by name at run time, so renaming it breaks this call without a compile
  // error.
  QMetaObject::invokeMethod(target, "_run_posted_changes", Qt::QueuedConnection);
}

void UserInputChoiceWidget::_run_posted_changes() {
  assert_gui_thread();
  // One wake-up drains the whole queue in posting order, so a later wake-up may find nothing left
  // to do.
  for (;;) {
    std::function<void()> change;
    {
      // The lock covers only the removal. Running the change under it would deadlock as soon as
      // the change took this non-recursive mutex itself, as release() does.
      std::lock_guard lock(_shared->mutex);
      if (_shared->posted.empty()) return;
      change = std::move(_shared->posted.front());
      _shared->posted.pop_front();
    }
    // An exception must not escape into Qt's event loop; after logging, the remaining changes
    // still run.
    try {
      change();
    } catch (const std::exception& e) {
      widgets_log().error("Changing the question widget failed: {}", e.what());
    }
  }
}

// activate() clears the flag on entry, so this ends a call that is already waiting, not a future
// one.
void UserInputChoiceWidget::release() {
  std::lock_guard lock(_shared->mutex);
  _shared->selection_event = true;
  _shared->changed.notify_all();
}

std::optional<std::any> UserInputChoiceWidget::activate(std::optional<QColor> active_color,
                                                        std::optional<double> timeout) {
  // Also true when there is no application object, so that case throws instead of waiting for a
  // press that no event loop could deliver.
  if (on_gui_thread()) {
    throw std::logic_error("UserInputChoiceWidget::activate blocks until a button is pressed on the GUI thread; "
                           "call it on a worker thread");
  }
  // Written as a negated comparison so that NaN is refused too.
  if (timeout && !(*timeout >= 0.0)) throw InvalidValue("timeout must be >= 0");
  std::shared_ptr<Shared> shared = _shared;  // the widget may go away while this thread waits
  {
    std::lock_guard lock(shared->mutex);
    // Must happen before the buttons are enabled: a leftover answer would make select_option()
    // refuse the new press, and a leftover event would end the wait at once.
    shared->chosen.reset();
    shared->selection_event = false;
  }
  // Called after the lock above is released, because _post_to_gui() takes the same mutex.
  _post_to_gui(shared, this, [this, active_color] {
    if (active_color) set_label_color(*active_color);
    for (QPushButton* button : buttons) button->setEnabled(true);
  });

  bool answered_or_released;
  std::optional<std::size_t> chosen;
  {
    std::unique_lock lock(shared->mutex);
    // Tested before sleeping and after each wake-up, so an early press is not missed and a
    // spurious wake-up does not count as an answer.
    auto event_set = [&] { return shared->selection_event; };
    // Beyond a year the deadline would only risk overflowing the clock: that is no limit.
    constexpr double LONGEST_TIMEOUT = 365.0 * 24 * 3600;
    if (timeout && *timeout < LONGEST_TIMEOUT) {
      // For example 2.5 s becomes 2,500,000,000 ns; 0 tests the event once and gives up
      // immediately.
      const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*timeout));
      answered_or_released = shared->changed.wait_for(lock, limit, event_set);
    } else {
      shared->changed.wait(lock, event_set);
      answered_or_released = true;
    }
    chosen = shared->chosen;
  }

  // Queued for all three endings, answer, release and time-out, and before the throw below, so a
  // timed-out question does not keep its buttons enabled.
  _post_to_gui(shared, this, [this, active_color, timed_out = !answered_or_released] {
    // Only the asking colour is taken back: an answer's colour stays on show.
    if (active_color && label_color() == *active_color) set_label_color(_default_background);
    for (QPushButton* button : buttons) button->setEnabled(false);
    if (timed_out) on_timed_out();
  });

  if (!answered_or_released) throw WaitTimeout(fmt::format("No user input within timeout={:.2f}s", *timeout));
  if (!chosen) return std::nullopt;
  // Read through the local shared pointer, since the widget and its _shared member may be gone by
  // now.
  return shared->options[*chosen].select_val;
}

bool UserInputChoiceWidget::select_option(std::size_t index) {
  assert_gui_thread();
  if (index >= buttons.size()) throw InvalidValue(fmt::format("No option {}", index));
  const auto& options = _shared->options;
  {
    std::unique_lock lock(_shared->mutex);
    // Test and assignment share one locked section, and the lock is dropped before logging.
    if (_shared->chosen) {
      const std::size_t previous = *_shared->chosen;
      lock.unlock();
      widgets_log().warning("Cannot select option `{}` since option `{}` already selected", options[index].display_txt,
                            options[previous].display_txt);
      return false;
    }
    _shared->chosen = index;
  }
  buttons[index]->setEnabled(false);
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (i != index) buttons[i]->hide();
  }
  widgets_log().info("Option `{}` selected", options[index].display_txt);
  // Runs before the waiting thread is woken, so an answer colour set here is in place when the
  // closing change compares the label with the asking colour. The mutex is free, so an override
  // may call selected_index().
  on_option_accepted(index);
  std::lock_guard lock(_shared->mutex);
  _shared->selection_event = true;
  _shared->changed.notify_all();
  return true;
}

void UserInputChoiceWidget::on_option_accepted(std::size_t) {}

// Changes only the look: the recorded answer stays until the next activate(), and a waiting thread
// keeps waiting.
void UserInputChoiceWidget::reset() {
  assert_gui_thread();
  set_label_color(_default_background);
  for (QPushButton* button : buttons) {
    button->setEnabled(false);
    button->show();
  }
  label->show();
  button_frame->show();
}

QColor UserInputChoiceWidget::label_color() const {
  assert_gui_thread();
  return label->palette().color(QPalette::Window);
}

void UserInputChoiceWidget::set_label_color(const QColor& color) {
  assert_gui_thread();
  QPalette palette = label->palette();
  palette.setColor(QPalette::Window, color);
  label->setPalette(palette);
}

// ---------------------------------------------------------------------------------------------

UserInputBooleanChoiceWidget::UserInputBooleanChoiceWidget(QWidget* parent, const std::string& question,
                                                           const std::string& accept, const std::string& reject,
                                                           bool show_selection)
    : UserInputChoiceWidget(parent, question, {{accept, true}, {reject, false}}), _show_selection(show_selection) {}

// Hides the base method instead of overriding it, so a call through a base reference still yields
// std::any. The cast holds because the constructor stores a bool for both options.
std::optional<bool> UserInputBooleanChoiceWidget::activate(std::optional<QColor> active_color,
                                                           std::optional<double> timeout) {
  std::optional<std::any> answer = UserInputChoiceWidget::activate(active_color, timeout);
  if (!answer) return std::nullopt;
  return std::any_cast<bool>(*answer);
}

// Runs at the end of the closing change, after the asking colour was taken back, so the red stays.
void UserInputBooleanChoiceWidget::on_timed_out() {
  if (_show_selection) set_label_color(Qt::red);
}

// Index 0 is accept because the constructor lists it first.
void UserInputBooleanChoiceWidget::on_option_accepted(std::size_t index) {
  if (_show_selection) set_label_color(index == 0 ? QColor(Qt::green) : QColor(Qt::red));
}

}  // namespace brivane_firmware_api
