#pragma once
// The sample program's window: the toolkit's window frame titled "Update and Recording Tool" with
// the one-dongle scan frame, the "Update" tab and the "Record" tab. Closing it stops a running scan
// and cuts a running readout short (what was read is saved), so the device thread, which the
// window waits for, ends.

#include <string>

#include "brivane_firmware_api/device_gui/device_gui.hpp"
#include "brivane_firmware_api/device_gui/sample/record_frame.hpp"
#include "brivane_firmware_api/device_gui/sample/sample_frames.hpp"

namespace brivane_firmware_api::sample {

struct SampleToolOptions {
  std::string dms_token;
  std::string channel;  // the Update tab's default channel
  AdapterPortLister ports = default_adapter_port_lister();
  std::optional<DeviceSettings> settings;
  RecordFrameOptions record;
  MakeDms make_dms;  // empty: the installation's server
};

class UpdateRecordToolWindow : public DeviceGui<SampleDevice, SampleAssets, ScanFrame> {
 public:
  explicit UpdateRecordToolWindow(SampleToolOptions options = {});
  ~UpdateRecordToolWindow() override;

  UpdateFrame& update_frame() const { return *static_cast<UpdateFrame*>(tab_frames().at(0)); }
  RecordFrame& record_frame() const { return *static_cast<RecordFrame*>(tab_frames().at(1)); }
};

}  // namespace brivane_firmware_api::sample
