#ifndef RANVELT_TESTING_FINDERSAMPLE_H
#define RANVELT_TESTING_FINDERSAMPLE_H

// The column a calibration sweep records for a straight stripe centred at
// column `t`, as the stripe finder makes it: the centroid of the mask's
// runs over the rows, truncated. The mask is 5 columns wide on most rows
// (half-widths at the threshold from 2.3 to 2.45 px over the rows), 4 on
// the dimmer rows when the centre is near a half column, so the sample is
// c for a centre in [c - 0.3, c + 0.7), as on the rig.

#include <cmath>

inline int FinderSample(double t) {
  constexpr int kRows = 48;
  double pixels = 0;
  double moment = 0;
  for (int r = 0; r < kRows; ++r) {
    const double w = 2.3 + 0.15 * r / (kRows - 1);
    const double first = std::ceil(t - w);
    const double last = std::floor(t + w);
    pixels += last - first + 1;
    moment += (last - first + 1) * (first + last) / 2;
  }
  return static_cast<int>(std::floor(moment / pixels));
}

#endif
