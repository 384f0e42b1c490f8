// Machine events outlive nothing: an event scheduled by an object of the
// host side runs only while that object still exists.
#pragma once

#include <memory>
#include <utility>

namespace sim::usb {

class Lifetime {
 public:
  // Wraps `fn` so that it does nothing once this lifetime has ended.
  template <class F>
  auto guard(F fn) const {
    return [w = std::weak_ptr<const char>(token_), fn = std::move(fn)]() mutable {
      if (!w.expired()) fn();
    };
  }

 private:
  std::shared_ptr<const char> token_ = std::make_shared<const char>(0);
};

}  // namespace sim::usb
