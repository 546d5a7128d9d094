#pragma once
// The sample tool's scan frame (one BLED112 dongle, exactly) and its "Update" tab.

#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "brivane_firmware_api/device_gui/device_gui.hpp"
#include "brivane_firmware_api/device_gui/sample/record_frame.hpp"
#include "brivane_firmware_api/device_gui/sample/scan_update.hpp"
#include "brivane_firmware_api/device_gui/widgets.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace brivane_firmware_api::sample {

class ScanFrame : public ScanFrameBase<SampleDevice> {
 public:
  // `ports` lists the dongles again when the assets' list does not hold exactly one.
  ScanFrame(QWidget* parent, SampleAssets& assets, AdapterPortLister ports = default_adapter_port_lister(),
            ScanPass pass = bled112_scan_pass());

  void scan_cb();
  // Stops a running scan at the end of its pass.
  void scan_stop_cb() override;
  // The selected devices; all listed devices when none is selected.
  std::vector<SampleDevice> selected_devices_cb() override;

  QPushButton* scan_button;
  QPushButton* stop_button;
  QLabel* status;
  QLabel* device_count;
  ListWithScrollbar<SampleDevice>* device_list;
  bool scanning() const { return _scanning; }

 private:
  void _add_devices(const std::vector<SampleDevice>& devices);
  void _scan_ended();

  SampleAssets& _assets;
  AdapterPortLister _ports;
  ScanPass _pass;
  std::shared_ptr<CancelFlag> _stop = std::make_shared<CancelFlag>();
  bool _scanning = false;
};

// A labelled one-line entry.
class InputBox : public QWidget {
 public:
  InputBox(QWidget* parent, const std::string& label, const std::string& default_input = {});
  std::string input() const;

  QLabel* label;
  QLineEdit* entry;
};

class UpdateFrame : public QWidget {
 public:
  // `make_dms` builds the server client for a token; empty: the installation's server.
  UpdateFrame(QWidget* parent, SampleAssets& assets, std::string dms_token, std::string default_channel,
              MakeDms make_dms = {}, OpenChannel open = {});

  void update_devices_cb();

  InputBox* token_box;
  InputBox* channel_box;
  QCheckBox* allow_draft;
  QPushButton* update_button;
  QLabel* status_title;
  DeviceTable<SampleDevice>* device_table;
  QLabel* progress_title;
  QProgressBar* progress_bar;

 private:
  void _on_note(const UpdateNote& note);

  SampleAssets& _assets;
  std::string _dms_token;
  MakeDms _make_dms;
  OpenChannel _open;
};

}  // namespace brivane_firmware_api::sample
