#pragma once
// The application object and its windows, as the core sees them.
#include <memory>
#include <string>
#include <vector>

namespace lw {

class AppWindow {
 public:
  virtual ~AppWindow() = default;
  virtual std::string title() const = 0;
  // Shown and not minimised.
  virtual bool isVisible() const = 0;
  virtual void makeKeyAndOrderFront() = 0;
};

class AppShell {
 public:
  virtual ~AppShell() = default;
  // Brings the application forward, ignoring other applications.
  virtual void activate() = 0;
  // One of the application's windows has the focus.
  virtual bool isActive() const = 0;
  // The application's windows in list order.
  virtual std::vector<std::shared_ptr<AppWindow>> windows() const = 0;
};

}  // namespace lw
