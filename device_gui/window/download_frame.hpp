#pragma once
// The "Download" tab: the recordings of the selected sensors into CSV files in a chosen folder,
// on the one download path that `tavo-cli download` runs too (the same notes, the same files),
// its jobs on the BLE work executor's adapters. The widgets only show what the path reports.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "brivane_firmware_api/cloud/settings.hpp"
#include "brivane_firmware_api/device_gui/widgets.hpp"
#include "device_gui/download/download_screen.hpp"
#include "device_gui/operation/operation.hpp"
#include "device_gui/window/assets.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace device_gui {

// A sensor's row in the "Update log".
class LogDevice {
 public:
  LogDevice(std::string name, std::string address) : _name(std::move(name)), _address(std::move(address)) {}
  const std::string& name() const { return _name; }
  const std::string& address() const { return _address; }
  bool operator==(const LogDevice&) const = default;

 private:
  std::string _name;
  std::string _address;
};

struct DownloadFrameOptions {
  bool history_download = false;  // --history-download: a measuring sensor's preview too
  brivane_firmware_api::InstallationSettings settings;
  // Where the chosen save folder is remembered (the installation's settings file).
  std::filesystem::path settings_file;
};

class DownloadFrame : public QWidget, public AppFrame {
 public:
  // Asks for a folder, starting at `start`; nothing when the user gives up.
  using FolderChooser = std::function<std::optional<std::filesystem::path>(QWidget* parent, const std::filesystem::path& start)>;
  // Shows a folder in the desktop's file manager; false when it could not.
  using FolderOpener = std::function<bool(const std::filesystem::path& folder)>;

  DownloadFrame(QWidget* parent, MyDeviceGuiAssets& assets, DownloadFrameOptions options);
  ~DownloadFrame() override;

  void download_cb(bool only_history);
  void cancel_cb();
  void browse_cb();
  void open_folder_cb();
  // Asks for a saved CSV file and shows its plot.
  void plot_cb();
  void _enable_gui(bool enable) override;

  std::filesystem::path save_folder() const { return _save_folder; }
  bool working() const { return _working; }

  // Seams: the folder dialog and the file manager (tests choose and open without a desktop), and
  // the options of each run (tests make retries wait no time, or act on a delivered bucket).
  FolderChooser choose_folder;
  FolderOpener open_folder;
  std::function<void(DownloadOptions&)> adjust_options;
  // Asks for a CSV file to plot, starting in `folder`; and shows one (a window of its own).
  std::function<std::optional<std::filesystem::path>(QWidget* parent, const std::filesystem::path& folder)> choose_csv;
  std::function<void(const std::filesystem::path& csv)> show_plot;

  QLabel* save_label = nullptr;
  QLineEdit* folder_entry = nullptr;
  QPushButton* browse_button = nullptr;
  QPushButton* download_button = nullptr;
  QPushButton* preview_button = nullptr;
  QPushButton* cancel_button = nullptr;
  QPushButton* open_folder_button = nullptr;
  QPushButton* plot_button = nullptr;
  QLabel* status_title = nullptr;
  QLabel* log_label = nullptr;
  brivane_firmware_api::DeviceTable<LogDevice>* device_table = nullptr;
  QLabel* progress_title = nullptr;
  brivane_firmware_api::ProgressBarWithIndicator* progress_bar = nullptr;

 private:
  using DownloadOperation = Operation<DownloadNote, DownloadRun>;

  void _progress_cb(const DownloadNote& note);
  void _download_complete_cb(const DownloadRun* run, std::exception_ptr error);
  void _row_message(const NoteDevice& device, const std::string& text);
  void _append_status(const std::string& text);
  void _show_progress();
  void _set_save_folder(const std::filesystem::path& folder);

  MyDeviceGuiAssets& _assets;
  DownloadFrameOptions _options;
  std::filesystem::path _save_folder;
  std::shared_ptr<DownloadOperation> _op;
  RunProgress _progress;
  std::vector<NoteDevice> _devices;                         // of the running download, in order
  std::map<std::string, std::vector<DeviceResult>> _ended;  // by address: each endpoint's result
  bool _working = false;
  bool _downloaded = false;                                 // a download ran: "Open folder" applies
};

}  // namespace device_gui
