#include "brivane_firmware_api/device_gui/sample/sample_window.hpp"

namespace brivane_firmware_api::sample {

UpdateRecordToolWindow::UpdateRecordToolWindow(SampleToolOptions options)
    : DeviceGui([] { return std::make_unique<QMainWindow>(); }, "Update and Recording Tool", QSize(500, 800),
                [&options](GuiManager& manager, SampleAssets::SelectedDevices selected, std::function<void()> stop) {
                  return std::make_unique<SampleAssets>(manager, std::move(selected), std::move(stop), options.settings,
                                                        options.ports);
                },
                [&options](QWidget* parent, SampleAssets& assets) { return new ScanFrame(parent, assets, options.ports); },
                {
                    {"Update",
                     [&options](QWidget* notebook, SampleAssets& assets) -> QWidget* {
                       return new UpdateFrame(notebook, assets, options.dms_token, options.channel, options.make_dms);
                     }},
                    {"Record",
                     [&options](QWidget* notebook, SampleAssets& assets) -> QWidget* {
                       return new RecordFrame(notebook, assets, options.record);
                     }},
                }) {}

UpdateRecordToolWindow::~UpdateRecordToolWindow() {
  scan_frame().scan_stop_cb();
  record_frame().cancel_and_save();
  teardown();
}

}  // namespace brivane_firmware_api::sample
