#pragma once
// A question with answer buttons that a background job asks and waits on: the job blocks in
// activate() on its own thread while the GUI thread stays free to deliver the button press.

#include <any>
#include <deque>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QWidget>

class QLabel;
class QPushButton;

namespace brivane_firmware_api {

struct UserInputOptions {
  std::string display_txt;  // the answer button's text
  std::any select_val;      // what activate() returns for this answer
};

class UserInputChoiceWidget : public QWidget {
  Q_OBJECT

 public:
  // Buttons in option order, all disabled until a question is asked.
  UserInputChoiceWidget(QWidget* parent, const std::string& question, std::vector<UserInputOptions> options);
  // Releases a pending activate(), which then returns no answer.
  ~UserInputChoiceWidget() override;
  UserInputChoiceWidget(const UserInputChoiceWidget&) = delete;
  UserInputChoiceWidget& operator=(const UserInputChoiceWidget&) = delete;

  QLabel* label;
  QWidget* button_frame;
  std::vector<QPushButton*> buttons;

  // Asks the question and blocks until an answer is chosen (its select_val), the widget is
  // released (no value) or `timeout` seconds pass (WaitTimeout "No user input within
  // timeout=5.00s"). The label takes `active_color` while asking (none: left alone). Must not be
  // called on the GUI thread, which would never see the press (std::logic_error). The widget's
  // changes are made on the GUI thread, shortly after they are asked for.
  std::optional<std::any> activate(std::optional<QColor> active_color = QColor(Qt::yellow),
                                   std::optional<double> timeout = std::nullopt);

  // GUI thread: the press of option `index`'s button. The first press since activate() is the
  // answer (true); a later one is logged and refused (false).
  bool select_option(std::size_t index);

  // Any thread: releases a pending activate() without an answer.
  void release();

  // Scoped use: leaving the scope releases a pending activate().
  class Scope {
   public:
    explicit Scope(UserInputChoiceWidget& widget) : _widget(&widget) {}
    ~Scope() {
      if (_widget != nullptr) _widget->release();
    }
    Scope(Scope&& other) noexcept : _widget(other._widget) { other._widget = nullptr; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope& operator=(Scope&&) = delete;
    UserInputChoiceWidget& widget() const { return *_widget; }

   private:
    UserInputChoiceWidget* _widget;
  };
  [[nodiscard]] Scope enter() { return Scope(*this); }

  // GUI thread: label back to its own background, every button disabled and shown again.
  void reset();

  const std::vector<UserInputOptions>& options() const;
  std::optional<std::size_t> selected_index() const;
  QColor label_color() const;  // GUI thread

 protected:
  // GUI thread, after an answer was accepted.
  virtual void on_option_accepted(std::size_t index);
  // GUI thread, after activate() ran out of time.
  virtual void on_timed_out() {}
  void set_label_color(const QColor& color);  // GUI thread

 private:
  struct Shared;
  // Runs `change` on the GUI thread later, unless the widget (`target`) is gone by then. Static, so
  // that a waiting thread may call it after the widget went away.
  static void _post_to_gui(const std::shared_ptr<Shared>& shared, QObject* target, std::function<void()> change);

 private Q_SLOTS:
  // Runs the changes posted by asking threads. They travel in a queue of our own: only a bare
  // wake-up goes through Qt's event queue, so the hand-over stays visible to the thread checker.
  void _run_posted_changes();

 private:

  std::shared_ptr<Shared> _shared;
  QColor _default_background;
};

class UserInputBooleanChoiceWidget : public UserInputChoiceWidget {
 public:
  // With `show_selection` the label turns green for accept, red for reject or a time-out.
  UserInputBooleanChoiceWidget(QWidget* parent, const std::string& question, const std::string& accept = "Yes",
                               const std::string& reject = "No", bool show_selection = true);

  // true for accept, false for reject, none when released.
  std::optional<bool> activate(std::optional<QColor> active_color = QColor(Qt::yellow),
                               std::optional<double> timeout = std::nullopt);

 protected:
  void on_option_accepted(std::size_t index) override;
  void on_timed_out() override;

 private:
  bool _show_selection;
};

}  // namespace brivane_firmware_api
