// The research tool: the window in which researchers find their sensors, check and update them
// and download their recordings. `--ble-backend sim` runs it on simulated sensors.
#include "device_gui/window/app_main.hpp"

int main(int argc, char** argv) { return device_gui::research_tool_main(argc, argv); }
