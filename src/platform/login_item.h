#pragma once
namespace lw {

// Open-at-login registration. Failures are the caller's to ignore; `enabled` reports the real state.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual void setRegistered(bool on) = 0;  // may throw; the hub drops the failure
  virtual bool enabled() const = 0;         // read back from the system every time
};

}  // namespace lw
