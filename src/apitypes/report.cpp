/*
 * Judges from the median and 95th percentile whether a ping series is steady.
 */
#include "apitypes/report.h"

#include <algorithm>

namespace velmo::apitypes {

double SpikeMs(double median_ms) { return std::max(10.0, median_ms / 5); }

// The comparison is strict: with a median of 100 the margin is 20, so a P95 of 119 passes and 120
// does not.
bool PingStats::Steady() const { return MedianMs > 0 && P95Ms - MedianMs < SpikeMs(MedianMs); }

}  // namespace velmo::apitypes
