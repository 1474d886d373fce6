#pragma once
// A value that tells its observers about every change.
#include <functional>
#include <utility>
#include <vector>

namespace lw {

template <typename T>
class Observable {
 public:
  explicit Observable(T initial = T{}) : value_(std::move(initial)) {}
  const T& get() const { return value_; }
  operator const T&() const { return value_; }
  void set(T value) {
    value_ = std::move(value);
    notify();
  }
  // Changes the value in place, then notifies.
  template <typename F>
  void update(F&& change) {
    change(value_);
    notify();
  }
  // Const: a reader may follow a value it cannot change.
  void observe(std::function<void(const T&)> observer) const { observers_.push_back(std::move(observer)); }

 private:
  void notify() {
    for (auto& observer : observers_) observer(value_);
  }
  T value_;
  mutable std::vector<std::function<void(const T&)>> observers_;
};

}  // namespace lw
