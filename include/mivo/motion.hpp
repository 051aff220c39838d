// mivo/motion.hpp -- the control library's motion: the module's position scale.
#pragma once

#include <cstdint>

namespace mivo {

// The module integrates position from back-EMF: each servo period adds
// (sum - offset) x calibrate / 2048 to a position kept in 1/2048 counts, where
// sum is the period's 16 back-EMF samples added up.
constexpr std::uint16_t kBemfCalibrateDefault = 2048; // 1.0: the module's scale after load
constexpr double kPositionUnitsPerCount = 2048.0;     // also the unit of the velocity (command 12)

// Position counts that one unit of the back-EMF sum adds in a servo period, at
// the back-EMF scale calibrate (command 14).
constexpr double counts_per_bemf_sum(std::uint16_t calibrate) {
    return double(calibrate) / (double(kBemfCalibrateDefault) * kPositionUnitsPerCount);
}

} // namespace mivo
