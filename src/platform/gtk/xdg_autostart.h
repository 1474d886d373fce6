#pragma once
// PLACEHOLDER until the autostart adapter lands.
#include "platform/login_item.h"

namespace lw::gtk {

class XdgAutostart final : public LoginItem {
 public:
  void setRegistered(bool) override {}
  bool enabled() const override { return false; }
};

}  // namespace lw::gtk
