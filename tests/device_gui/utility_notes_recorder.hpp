#pragma once
// Every update of a Utilities run, kept for the tests: a device's notes and failures under its
// name, the run's own texts and "Processing ..." lines under "", and the progress values.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "device_gui/utilities/utilities.hpp"

namespace brivane_test {

struct UtilityNotesRecorder : device_gui::UtilityNotes {
  void text(const std::string& t) override { add("", t); }
  void processing(const std::string& name, int i, int n) override {
    add("", "Processing " + name + " (Device " + std::to_string(i) + " / " + std::to_string(n) + ")");
  }
  void progress(double v) override {
    std::lock_guard lock(mutex);
    bar.push_back(v);
  }
  void note(const device_gui::UtilityDevice& d, const std::string& t) override { add(d.name, t); }
  void failure(const device_gui::UtilityDevice& d, const std::string& m, const std::exception& e) override {
    add(d.name, m + " " + e.what());
  }
  void add(const std::string& device, const std::string& t) {
    std::lock_guard lock(mutex);
    lines[device].push_back(t);
  }
  std::vector<std::string> of(const std::string& device) {
    std::lock_guard lock(mutex);
    return lines[device];
  }
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> lines;
  std::vector<double> bar;
};

}  // namespace brivane_test
