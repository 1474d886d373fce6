#pragma once
// Environment guards for tests: a variable set for a scope, and a private HOME with its XDG folders.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/temp_folder.h"

namespace lw::testing {

// Sets (or, with nothing, unsets) an environment variable and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value)
      setenv(name_.c_str(), value->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

// HOME and the XDG folders pointed into one temporary folder for the fixture's life.
class TempHome {
 public:
  TempHome()
      : home_("HOME", root_.path().string()),
        config_("XDG_CONFIG_HOME", root_ / "config"),
        data_("XDG_DATA_HOME", root_ / "data"),
        cache_("XDG_CACHE_HOME", root_ / "cache") {}
  const TempFolder& root() const { return root_; }
  std::string operator/(const std::string& name) const { return root_ / name; }

 private:
  TempFolder root_;
  ScopedEnv home_;
  ScopedEnv config_;
  ScopedEnv data_;
  ScopedEnv cache_;
};

}  // namespace lw::testing
