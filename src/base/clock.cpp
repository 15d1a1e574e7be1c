#include "base/clock.h"

namespace nolt::base {

std::shared_ptr<Clock> systemClock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace nolt::base
