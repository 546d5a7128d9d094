/*
 * Shows one button that hands the configured portal address to the system, by way of an opener
 * passed in from outside. A press checks the address first and works out a single problem text,
 * which stays empty on success. That text drives both the log entry and the line under the button.
 */
#include "device_gui/window/cloud_frame.hpp"

#include <QDesktopServices>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/device_gui/gui_thread.hpp"

namespace device_gui {

using namespace brivane_firmware_api;

UrlOpener system_url_opener() {
  return [](const std::string& url) { return QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
}

CloudFrame::CloudFrame(QWidget* parent, std::string portal, UrlOpener open_url)
    : QWidget(parent), _portal(std::move(portal)), _open_url(std::move(open_url)) {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 5, 0, 5);
  grid->setHorizontalSpacing(4);
  info_label = new QLabel("To view cloud data, create an account and add your device", this);
  info_label->setTextFormat(Qt::PlainText);
  info_label->setContentsMargins(10, 0, 10, 0);
  cloud_button = new QPushButton("Cloud", this);
  grid->setColumnStretch(0, 1);
  grid->addWidget(info_label, 0, 1);
  grid->addWidget(cloud_button, 0, 2);
  grid->setColumnStretch(3, 1);
  status_label = new QLabel(this);
  status_label->setTextFormat(Qt::PlainText);
  status_label->setWordWrap(true);
  status_label->hide();
  grid->addWidget(status_label, 1, 1, 1, 2);
  // Rows 0 and 1 hold the content, so the stretch on row 2 keeps it at the top.
  grid->setRowStretch(2, 1);
  QObject::connect(cloud_button, &QPushButton::clicked, this, [this] { open_portal(); });
}

void CloudFrame::open_portal() {
  assert_gui_thread();
  std::string problem;
  const QUrl url(QString::fromStdString(_portal), QUrl::StrictMode);
  if (_portal.empty()) {
    problem = "No cloud portal is configured (the installation setting cloud_portal).";
  } else if (!url.isValid() || (url.scheme() != "https" && url.scheme() != "http") || url.host().isEmpty()) {
    // Only a web address goes to the browser: a file or program URL from a settings file is not opened.
    problem = "The cloud portal setting is no web address: " + _portal;
  } else if (!_open_url(_portal)) {
    problem = "The browser could not be started for " + _portal;
  }
  if (!problem.empty()) get_logger("brivane.research_tool.cloud").warning("cloud_module: {}", problem);
  // An empty text clears and hides the line, so a successful press removes the message of an
  // earlier failure.
  status_label->setText(QString::fromStdString(problem));
  status_label->setVisible(!problem.empty());
}

void CloudFrame::_enable_gui(bool enable) {
  assert_gui_thread();
  cloud_button->setEnabled(enable);
}

}  // namespace device_gui
