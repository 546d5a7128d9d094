#pragma once
// The "Record" tab of the toolkit's sample tool: a generic recorder for any sensor with a signal
// storage. On the devices selected in the scan frame it lists the storage endpoints, clears the
// storage, starts recording, and stops recording and saves each chosen endpoint of each device
// into a CSV file of its own. Results and plain notes go to standard output.

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "brivane_firmware_api/device_gui/device_gui.hpp"
#include "brivane_firmware_api/device_gui/sample/record.hpp"
#include "brivane_firmware_api/device_gui/sample/sample_device.hpp"
#include "brivane_firmware_api/device_gui/widgets.hpp"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace brivane_firmware_api::sample {

using SampleAssets = DeviceGuiAssets<SampleDevice>;

struct RecordFrameOptions {
  std::ostream* out = nullptr;  // null: standard output
  // How the operations reach a device; empty: through the first dongle of the assets.
  OpenChannel open;
  RecordOptions record;
};

class RecordFrame : public QWidget {
 public:
  RecordFrame(QWidget* parent, SampleAssets& assets, RecordFrameOptions options = {});

  void update_sensor_list_cb();
  void clear_storage_cb();
  void start_record_cb();
  void read_cb();
  // What "Cancel and save" does: a running readout stops after its current bucket, a wait between
  // retries ends, and what was read is saved.
  void cancel_and_save() { _cancel->set(); }
  // The flag the running operation watches (shared with it).
  std::shared_ptr<const CancelFlag> cancel_flag() const { return _cancel; }

  QPushButton* sensor_list_button;
  ListWithScrollbar<std::string>* sensor_list;
  QLineEdit* data_path;
  QLineEdit* file_name;
  QPushButton* clear_button;
  QPushButton* start_button;
  QPushButton* stop_button;
  QProgressBar* progress_bar;
  QPushButton* cancel_button;
  DeviceTable<SampleDevice>* device_table;

  // The devices the last sensor-list refresh took; every action works on them.
  const std::vector<SampleDevice>& devices() const { return _devices; }

 private:
  void _set_actions_enabled(bool enabled);
  void _print(const std::string& line);
  void _on_note(const RecordNote& note);
  // The channel opener for one run, fixed on the GUI thread; throws when there is no dongle.
  OpenChannel _channel_opener() const;
  template <typename Job>
  void _submit(Job job, std::function<void(const std::string&)> done, std::function<void(std::exception_ptr)> failed);

  SampleAssets& _assets;
  RecordFrameOptions _options;
  std::vector<SampleDevice> _devices;
  std::shared_ptr<CancelFlag> _cancel = std::make_shared<CancelFlag>();
};

}  // namespace brivane_firmware_api::sample
