#pragma once
// The "Cloud" tab: one button that opens the cloud portal in the system's browser.

#include <functional>
#include <string>

#include <QWidget>

#include "device_gui/window/assets.hpp"

class QLabel;
class QPushButton;

namespace device_gui {

// Opens an address in the system's browser; false when it could not. Tests replace it.
using UrlOpener = std::function<bool(const std::string& url)>;
// QDesktopServices.
UrlOpener system_url_opener();

class CloudFrame : public QWidget, public AppFrame {
 public:
  // `portal` is the installation's cloud portal address (empty: none configured).
  CloudFrame(QWidget* parent, std::string portal, UrlOpener open_url);

  void open_portal();
  void _enable_gui(bool enable) override;

  QPushButton* cloud_button = nullptr;
  QLabel* info_label = nullptr;
  // Why the portal did not open, when it did not.
  QLabel* status_label = nullptr;

 private:
  std::string _portal;
  UrlOpener _open_url;
};

}  // namespace device_gui
