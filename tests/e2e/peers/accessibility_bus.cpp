// The desktop's accessibility bus on the test bus: becomes at-spi-bus-launcher, which owns org.a11y.Bus
// and starts the accessibility bus and its registry, so an app launched with AppOptions::accessibility
// exposes its widgets to AT-SPI clients (tests/e2e/atspi_tool.py).
//
//   accessibility_bus
#include <unistd.h>

#include <cstdio>

int main() {
  const char* launcher = "/usr/libexec/at-spi-bus-launcher";
  // The same process, so the harness stops it by this pid.
  execl(launcher, launcher, "--launch-immediately", static_cast<char*>(nullptr));
  std::perror(launcher);
  return 127;
}
