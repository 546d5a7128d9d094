/*
 * Runs a download of the selected sensors as one operation and shows its notes in a log table, a
 * status line and a progress bar. A press copies the selection and settings into a job body, whose
 * notes come back through `_progress_cb` and whose end arrives in `_download_complete_cb`.
 * `_working` is set before the operation starts and cleared when it ends; `_enable_gui` reads it
 * to tell this tab's own run from another screen's. `_devices` and `_ended` collect the run's
 * sensors and results for the closing message of each row.
 */
#include "device_gui/window/download_frame.hpp"

#include <QDesktopServices>
#include <QFileDialog>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QUrl>

#include <fmt/format.h>

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/device_gui/gui_thread.hpp"
#include "device_gui/download/executor_runner.hpp"
#include "device_gui/download/upload.hpp"
#include "device_gui/window/plot_view.hpp"

namespace device_gui {

namespace fs = std::filesystem;
using namespace brivane_firmware_api;

namespace {

Logger& download_log() { return get_logger("brivane.device_gui.download"); }

QString qstr(const std::string& text) { return QString::fromStdString(text); }




// Moves the focus to `to` when `from` holds it and is about to hide (keyboard users stay on the
// control that took its place).
void hand_focus(QWidget* from, QWidget* to) {
  if (from->hasFocus()) to->setFocus(Qt::OtherFocusReason);
}

}  // namespace

// The dialog and desktop functions get their defaults here and can be replaced later, because the
// handlers read the members at the time of a press.
DownloadFrame::DownloadFrame(QWidget* parent, MyDeviceGuiAssets& assets, DownloadFrameOptions options)
    : QWidget(parent), _assets(assets), _options(std::move(options)) {
  assert_gui_thread();
  choose_folder = [](QWidget* parent_widget, const fs::path& start) -> std::optional<fs::path> {
    QString chosen = QFileDialog::getExistingDirectory(parent_widget, "Save to folder", qstr(start.string()));
    // Giving up the dialog yields an empty string; it becomes `nullopt` so that the caller keeps
    // the present folder.
    if (chosen.isEmpty()) return std::nullopt;
    return fs::path(chosen.toStdString());
  };

  open_folder = [](const fs::path& folder) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(qstr(folder.string())));
  };

  choose_csv = [](QWidget* parent_widget, const fs::path& folder) -> std::optional<fs::path> {
    QString chosen = QFileDialog::getOpenFileName(parent_widget, "Plot a recording", qstr(folder.string()),
                                                  "Recordings (*.csv);;All files (*)");
    if (chosen.isEmpty()) return std::nullopt;
    return fs::path(chosen.toStdString());
  };
  show_plot = [this](const fs::path& csv) { open_plot_window(this, csv); };

  auto* grid = new QGridLayout(this);
  save_label = plain_label("Save to folder", this);
  folder_entry = new QLineEdit(this);
  folder_entry->setReadOnly(true);
  save_label->setBuddy(folder_entry);
  browse_button = new QPushButton("Browse...", this);
  grid->addWidget(save_label, 0, 0);
  grid->addWidget(folder_entry, 0, 1);
  grid->addWidget(browse_button, 0, 2);

  download_button = new QPushButton("Download", this);
  cancel_button = new QPushButton("Cancel", this);
  preview_button = new QPushButton("Download Preview", this);
  grid->addWidget(download_button, 1, 0, 1, 3);
  // Shares its grid cell with the Download button. `_enable_gui` shows one and hides the other, so
  // the swap does not move the rest of the tab.
  grid->addWidget(cancel_button, 1, 0, 1, 3);
  grid->addWidget(preview_button, 2, 0, 1, 3);
  cancel_button->hide();

  // After a download: the files in the desktop's file manager.
  open_folder_button = new QPushButton("Open folder", this);
  grid->addWidget(open_folder_button, 3, 2, Qt::AlignRight | Qt::AlignTop);
  open_folder_button->hide();
  plot_button = new QPushButton("Plot...", this);
  plot_button->setToolTip("Show a saved recording as a plot (or double-click a \"Data saved as\" note)");

  status_title = plain_label("", this);
  status_title->setWordWrap(true);
  grid->addWidget(status_title, 3, 0, 1, 2);

  log_label = plain_label("Update log", this);
  grid->addWidget(log_label, 4, 0, 1, 2);
  grid->addWidget(plot_button, 4, 2, Qt::AlignRight);
  device_table = new DeviceTable<LogDevice>(this);
  // A tree takes no buddy: assistive technology learns its name from here.
  device_table->table->treeview->setAccessibleName("Update log");
  // Wide enough for a note's whole time and a sensor's name, as in the Utilities tab's log.
  device_table->table->treeview->header()->setSectionResizeMode(0, QHeaderView::Fixed);
  device_table->table->treeview->header()->resizeSection(0, 210);
  grid->addWidget(device_table, 5, 0, 1, 3);

  progress_title = plain_label("", this);
  progress_title->setWordWrap(true);
  grid->addWidget(progress_title, 6, 0, 1, 3);
  progress_bar = new ProgressBarWithIndicator(this);
  progress_bar->bar->setAccessibleName("Download progress");
  grid->addWidget(progress_bar, 7, 0, 1, 3);
  // Hidden until `_enable_gui` sees a run of this tab.
  progress_title->hide();
  progress_bar->hide();

  grid->setColumnStretch(1, 1);
  grid->setRowStretch(5, 1);

  QObject::connect(browse_button, &QPushButton::clicked, this, [this] { browse_cb(); });
  QObject::connect(download_button, &QPushButton::clicked, this, [this] { download_cb(false); });
  QObject::connect(preview_button, &QPushButton::clicked, this, [this] { download_cb(true); });
  QObject::connect(cancel_button, &QPushButton::clicked, this, [this] { cancel_cb(); });
  QObject::connect(open_folder_button, &QPushButton::clicked, this, [this] { open_folder_cb(); });
  QObject::connect(plot_button, &QPushButton::clicked, this, [this] { plot_cb(); });
  // A saved file's note opens its plot.
  QObject::connect(device_table->table->treeview, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item, int) {
    // The prefix is 14 characters long, so for "Data saved as /tmp/a.csv" `mid(14)` leaves
    // "/tmp/a.csv". The rest of the note has to be the bare path; a row with other text in column
    // 1 opens nothing.
    static const QString saved = "Data saved as ";
    if (item == nullptr || !show_plot) return;
    const QString note = item->text(1);
    if (note.startsWith(saved)) show_plot(fs::path(note.mid(saved.size()).toStdString()));
  });

  // Comes after the widgets are built, since it writes into `folder_entry`.
  _set_save_folder(initial_save_folder(_options.settings, process_environment()));
}

DownloadFrame::~DownloadFrame() {
  // `_op` is empty once a run has ended, so this reaches a download that is still under way.
  if (_op) _op->cancel();
}

void DownloadFrame::_set_save_folder(const fs::path& folder) {
  _save_folder = folder;
  folder_entry->setText(qstr(folder.string()));
  // `setText` leaves the cursor at the end; moving it to 0 shows the start of a long path.
  folder_entry->setCursorPosition(0);
}

void DownloadFrame::browse_cb() {
  assert_gui_thread();
  // The folder stays fixed during a run: the completion handler and "Open folder" read
  // `_save_folder` and must mean the folder the run writes to.
  if (working() || !choose_folder) return;
  auto chosen = choose_folder(this, _save_folder);
  if (!chosen || chosen->empty()) return;
  // Tidies the path by its text alone, without touching the disk: `/data/a/../b` becomes
  // `/data/b`.
  _set_save_folder(chosen->lexically_normal());
  // The last download went to the previous folder, so the button stays away until another run
  // ends.
  _downloaded = false;
  open_folder_button->hide();
  if (_options.settings_file.empty()) return;
  // Remembered for the next start; the folder is taken for this run in any case.
  try {
    save_save_folder(_options.settings_file, _save_folder);
  } catch (const std::exception& e) {
    download_log().warning("download_module: the save folder could not be remembered: {}", e.what());
    status_title->setText(qstr(fmt::format("The folder is used now but could not be remembered: {}", e.what())));
  }
}

// Collects on the GUI thread all that the job needs, resets the views, then starts the operation.
// The order matters: the operation may end before `start_operation` returns, so the state its
// handlers use has to be ready by then.
void DownloadFrame::download_cb(bool only_history) {
  assert_gui_thread();
  // A second press while a download runs starts nothing (the buttons are hidden then; a key
  // or an assistive tool may still reach them).
  if (working() || _assets.busy()) return;
  std::vector<TavoDevice> selected = _assets.get_selected_devices();
  if (selected.empty()) {
    status_title->setText("No device(s) selected");
    return;
  }

  std::vector<DownloadDevice> devices;
  _devices.clear();
  _ended.clear();
  for (const auto& sensor : selected) {
    // A sensor without a name goes by its address. The same name and address go into both lists,
    // because log rows match on the two together: a different name would open a second row for the
    // sensor.
    std::string name = sensor.name().empty() ? sensor.address() : sensor.name();
    devices.push_back({name, sensor.address(), nullptr, nullptr});
    _devices.push_back({name, sensor.address()});
  }

  DownloadOptions options;
  options.save_folder = _save_folder;
  options.history_download = _options.history_download;
  // As `tavo-cli download` reads: a stream that stalls falls back to reading bucket by bucket.
  options.storage.stream_packet_timeout = SignalStorage::STREAM_PACKET_TIMEOUT;
  if (!_options.settings.upload_url.empty()) {
    http::Options http_options;
    http_options.ca_bundle = _options.settings.ca_bundle;
    options.upload = make_uploader(_options.settings.upload_url, http_options, _options.settings.upload_timeout);
  }
  // Runs after the options are filled, so it can override any of them, and before the body copies
  // them.
  if (adjust_options) adjust_options(options);

  ChannelSettings channel;
  channel.connect_timeout = _assets.device_settings.connect_timeout;
  channel.connect_retries = _assets.device_settings.connect_retries;
  channel.framing = _assets.device_settings.transmission_serial_settings;

  // Clears what the previous run left behind before a note of the new one can arrive.
  device_table->clear_content();
  status_title->setText(qstr(starting_text(only_history)));
  progress_bar->reset();
  _progress.start(only_history);
  progress_title->setText("");

  // The captures are copies, plus a shared hold on the executor, and `this` is left out: the body
  // reaches the tab through `notify` alone. The inner lambdas may refer to `notify` because the
  // objects holding them live within this call.
  auto body = [executor = _assets.ble_work_executor(), devices, only_history, options, channel](
                  const DownloadOperation::Notify& notify, std::stop_token stop) {
    prepare_save_folder(options.save_folder);
    NoteForwarder notes([&notify](DownloadNote note) { notify(std::move(note)); });
    ExecutorRunner adapters(*executor, channel);
    // Turns a sensor's result into an `Ended` note, from which `_progress_cb` fills `_ended`.
    ReportingRunner runner(adapters, [&notify](const DownloadDevice& device, const DeviceResult& result) {
      notify(download_note::Ended{{device.name, device.address}, result});
    });
    return run_download(devices, only_history, options, notes, runner, stop);
  };
  // Read before the start, because greying out the window hides these buttons and they lose the
  // focus with that.
  const bool had_focus = download_button->hasFocus() || preview_button->hasFocus();
  // Set before the operation greys out the window, so that this tab shows "Cancel" then.
  _working = true;
  // `done` and `failed` meet in one method, which tells them apart by which argument is set.
  auto op = _assets.start_operation<DownloadNote, DownloadRun>(
      body, {.note = [this](const DownloadNote& note) { _progress_cb(note); },
             .done = [this](const DownloadRun& run) { _download_complete_cb(&run, nullptr); },
             .failed = [this](std::exception_ptr error) { _download_complete_cb(nullptr, error); }});
  // An operation that could not even start has ended already.
  if (_working) _op = op;
  // If the run has already ended, `_working` is false and the Cancel button is hidden again, so
  // the focus is left alone.
  if (had_focus && _working) cancel_button->setFocus(Qt::OtherFocusReason);
}

// Requests the end without waiting for it. The tab keeps its running view until the operation
// ends, and `_enable_gui` then restores the button's text.
void DownloadFrame::cancel_cb() {
  assert_gui_thread();
  if (!_op) return;
  download_log().info("download_module: cancel requested");
  _op->cancel();
  // Shown at once; the current sensor ends after its current bucket.
  cancel_button->setText("Cancelling...");
}

void DownloadFrame::open_folder_cb() {
  assert_gui_thread();
  // Calling an empty `std::function` throws, so an unset opener makes the press do nothing.
  if (!open_folder) return;
  if (!open_folder(_save_folder)) {
    status_title->setText(qstr(fmt::format("The folder could not be opened: {}", _save_folder.string())));
  }
}

// Usable during a download too: it changes neither the run's state nor the save folder, and
// `_enable_gui` leaves its button alone.
void DownloadFrame::plot_cb() {
  assert_gui_thread();
  if (!choose_csv || !show_plot) return;
  if (auto chosen = choose_csv(this, _save_folder)) show_plot(*chosen);
}

// Has three cases: enabled, disabled by this tab's own download, and disabled by another screen.
// In the second, Cancel and the progress widgets replace the download buttons; in the third, the
// buttons stay visible but greyed. This relies on `_working` changing before the window is greyed
// out or enabled.
void DownloadFrame::_enable_gui(bool enable) {
  assert_gui_thread();
  if (enable) {
    // Has to come before the hiding below: a hidden button no longer has the focus, and the check
    // would miss it.
    hand_focus(cancel_button, download_button);
    download_button->show();
    preview_button->show();
    // Showing undoes the tab's own run, enabling undoes another screen's; doing both covers either
    // case.
    download_button->setEnabled(true);
    preview_button->setEnabled(true);
    cancel_button->hide();
    cancel_button->setText("Cancel");
    progress_title->hide();
    progress_bar->hide();
    // `_download_complete_cb` has set the flag by now.
    open_folder_button->setVisible(_downloaded);
  } else if (_working) {
    download_button->hide();
    preview_button->hide();
    cancel_button->setText("Cancel");
    cancel_button->show();
    cancel_button->setEnabled(true);
    progress_title->show();
    progress_bar->show();
  } else {
    // Another screen's operation: nothing of this one to cancel or follow.
    download_button->setEnabled(false);
    preview_button->setEnabled(false);
  }
  if (!enable) open_folder_button->hide();
  // Typing stays off even when enabled: the folder changes through `_set_save_folder`, which keeps
  // the field and `_save_folder` in step.
  folder_entry->setReadOnly(true);
  folder_entry->setEnabled(enable);
  browse_button->setEnabled(enable);
}

void DownloadFrame::_row_message(const NoteDevice& device, const std::string& text) {
  LogDevice row(device.name, device.address);
  device_table->add_message(row, text);
  // Only the rows on view exist for assistive technology, and a collapsed row hides its notes:
  // the row itself carries the latest one.
  const auto& rows = device_table->devices();
  // Looked up after `add_message`, so that a row added by this message can be found. The distance
  // from the start is the row's index: the third entry gives 2.
  auto it = std::find(rows.begin(), rows.end(), row);
  if (it == rows.end()) return;
  if (QTreeWidgetItem* item = device_table->table->row_item(static_cast<std::size_t>(it - rows.begin()))) {
    item->setData(0, Qt::AccessibleDescriptionRole, qstr(text));
  }
}

void DownloadFrame::_append_status(const std::string& text) {
  status_title->setText(status_title->text() + "\n" + qstr(text));
}

void DownloadFrame::_show_progress() {
  const double fraction = _progress.fraction();
  // The bar moves forward only: with 0.40 on show, a computed 0.35 leaves it there, while the
  // title is still refreshed.
  if (fraction > progress_bar->value()) progress_bar->progress(fraction);
  progress_title->setText(qstr(_progress.title()));
}

// Picks the branch by the note's type at compile time. The chain has no final `else`, so a new
// note type without a branch here would compile and be dropped silently.
void DownloadFrame::_progress_cb(const DownloadNote& note) {
  assert_gui_thread();
  std::visit(
      [this](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, download_note::Text>) {
          download_log().info("download_module: {}", n.text);
          _append_status(n.text);
        } else if constexpr (std::is_same_v<T, download_note::Progress>) {
          _progress.progress(n.device, n.value);
          _show_progress();
        } else if constexpr (std::is_same_v<T, download_note::Started>) {
          _progress.started(n.device, n.position, n.count);
          _show_progress();
        } else if constexpr (std::is_same_v<T, download_note::Failure>) {
          // The kind goes to the log alone; the row shows the text and the failure.
          download_log().error("[{}] {}: {}", n.device.address, n.kind, n.failure);
          _row_message(n.device, fmt::format("{} {}", n.text, n.failure));
        } else if constexpr (std::is_same_v<T, download_note::Message>) {
          download_log().info("[{}] {}", n.device.address, n.text);
          _row_message(n.device, n.text);
          // The message also feeds the progress state, so the title and bar are refreshed after
          // it.
          _progress.message(n.device, n.text);
          _show_progress();
        } else if constexpr (std::is_same_v<T, download_note::Saved>) {
          // "Data saved as ..." comes as the sensor's message too.
        } else if constexpr (std::is_same_v<T, download_note::Ended>) {
          // Keyed by address, or by name when there is none; `_download_complete_cb` must build
          // the same key. Results are appended, so a sensor that ends on two endpoints keeps both
          // for its summary.
          _ended[n.device.address.empty() ? n.device.name : n.device.address].push_back(n.result);
          _progress.ended(n.device);
          _show_progress();
        }
      },
      note);
}

// Receives either a finished run or an error, with the other argument null. After an error the
// rows keep their last messages and get no summary.
void DownloadFrame::_download_complete_cb(const DownloadRun* run, std::exception_ptr error) {
  assert_gui_thread();
  // Before the window is enabled again (right after this): the tab shows its buttons then.
  _working = false;
  _op.reset();
  if (error) {
    download_log().error("download_module: {} {}", exception_kind(error), exception_message(error));
    status_title->setText(qstr("Process failed: " + exception_message(error)));
  } else if (run != nullptr) {
    download_log().info("download_module: {}", run->result);
    status_title->setText(qstr(run->result));
    // Each row ends with what became of its sensor.
    for (const auto& device : _devices) {
      // A sensor that reported no end, such as one the run did not reach, has no entry and keeps
      // its row as it is.
      auto it = _ended.find(device.address.empty() ? device.name : device.address);
      if (it != _ended.end()) _row_message(device, sensor_summary(it->second));
    }
  }
  // This overload reports trouble through `ec` instead of throwing, and then returns false. The
  // test is whether the folder exists, not whether the run succeeded, so "Open folder" can appear
  // after a failed run too.
  std::error_code ec;
  _downloaded = fs::is_directory(_save_folder, ec);
  progress_bar->reset();
}

}  // namespace device_gui
