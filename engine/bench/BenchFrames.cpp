/*
 * Builds synthetic frame pairs and matching calibration text from plain arithmetic and a seeded
 * generator. Each channel's textured base value goes into the laser-free frame; the laser frame
 * gets that same value plus sensor noise and, in red only, the stripe's light.
 */
#include "BenchFrames.h"

#include <algorithm>
#include <cmath>
#include <random>

BenchFrames MakeBenchFrames(cv::Size size, BenchStripe stripe) {
  BenchFrames f;
  f.noLaser.create(size, CV_8UC3);
  f.withLaser.create(size, CV_8UC3);
  // Seeded by pixel count alone, so Thin and Full at one size share the same laser-free frame;
  // Noise takes extra draws and diverges.
  std::mt19937 rng(static_cast<unsigned>(size.area()));
  std::uniform_int_distribution<int> texture(-12, 12);
  std::uniform_int_distribution<int> sensor(-3, 3);
  std::uniform_int_distribution<int> noise(0, 80);
  const double x0 = 0.45 * size.width;
  const int profile[5] = {60, 150, 200, 150, 60};
  for (int y = 0; y < size.height; ++y) {
    auto* no = f.noLaser.ptr<uint8_t>(y);
    auto* with = f.withLaser.ptr<uint8_t>(y);
    const int centre = static_cast<int>(x0 + y / 20.0);
    for (int x = 0; x < size.width; ++x) {
      const double shade = 70 + 40 * std::sin(x / 37.0) * std::cos(y / 23.0);
      for (int c = 0; c < 3; ++c) {
        const int base = static_cast<int>(shade) + 10 * c + texture(rng);
        int lit = base + sensor(rng);
        // Channel 2 is red in OpenCV's BGR order.
        if (c == 2) {
          if (stripe == BenchStripe::Full) {
            lit += 120;
          } else if (stripe == BenchStripe::Noise) {
            lit += noise(rng);
          } else if (std::abs(x - centre) <= 2) {
            lit += profile[x - centre + 2];
          }
        }
        // Sums stay int until here: base 140 plus the profile's 200 would wrap in a byte, but is
        // stored as 255.
        no[3 * x + c] = cv::saturate_cast<uint8_t>(base);
        with[3 * x + c] = cv::saturate_cast<uint8_t>(lit);
      }
    }
  }
  return f;
}

std::string BenchCalibrationText(int width) {
  std::string text;
  for (int d = 0; d < 12; ++d) {
    const int distance = 60 + 5 * d;
    if (!text.empty()) text += '\n';
    text += std::to_string(distance) + '>';
    for (int pos = 219; pos >= 24; pos -= 5) {
      // Nearer objects show the stripe further left: at position 124 the
      // columns run from 0.3 (60 cm) to 0.6 (115 cm) of the width.
      const int column = width * (110 + 10 * d) / 330 + (pos - kBenchLaserPos) * width / 400;
      // At width 640, 60 cm and position 219: 213 + 152 gives "219,365|".
      text += std::to_string(pos) + ',' + std::to_string(std::max(column, 0)) + '|';
    }
  }
  return text;
}
