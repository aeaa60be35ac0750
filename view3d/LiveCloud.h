#ifndef RANVELT_VIEW3D_LIVECLOUD_H
#define RANVELT_VIEW3D_LIVECLOUD_H

// The points the 3D view draws: the last complete scan sweep, and the sweep
// under way as its steps arrive. A step of the running sweep replaces the
// complete sweep's points of the same laser position, so the picture never
// empties between sweeps. Plain C++.

#include <cstdint>
#include <map>
#include <vector>

#include "CloudCamera.h"
#include "SweepResult.h"

// One point as it goes to the GPU: position (m), the scene's colour and
// the distance (cm, which colours it by distance), 20 bytes.
struct CloudVertex {
  float x, y, z;
  std::uint8_t r, g, b, a;
  float distance;
};

enum class CloudColour {
  Scene,     ///< the scene's colour where the point lies
  Distance,  ///< by distance, near to far over the drawn cloud's range
};

// The colour of `cm` on the distance scale from `nearCm` (red) to `farCm`
// (blue), as red, green, blue.
void DistanceColour(double cm, double nearCm, double farCm, std::uint8_t rgb[3]);

// The points are kept as the GPU holds them: one buffer with the last
// complete sweep first, grouped by laser position, and the running sweep's
// steps appended after it as they come. A step costs its own points only;
// the complete sweep's points at the positions the running sweep has
// reached are left out of the drawing, not out of the buffer.
class LiveCloud {
 public:
  // Points [first, first + count) of Buffer().
  struct Range {
    std::size_t first = 0;
    std::size_t count = 0;
  };

  // A new worker: what an earlier one showed goes, and its sweeps count
  // from 1 again.
  void NewWorker();
  // A step's points of sweep `sweep` (1 for a worker's first); a step of a
  // sweep newer than the one under way begins it.
  void AddStep(int sweep, int step, int steps, int laserPos, const std::vector<RowPoint>& points);
  // A sweep is complete: its result replaces what is drawn.
  void CompleteSweep(int sweep, const std::vector<RowPoint>& points);

  // What the line under the picture says: the sweep shown last (the running
  // one while a sweep runs), its points so far, and their nearest and
  // farthest distance (cm, 0 without points).
  struct Summary {
    int sweep = 0;          ///< 0 before any point
    bool running = false;   ///< the sweep has not completed
    int step = 0;           ///< its last step so far, while running
    int steps = 0;
    std::size_t points = 0;
    double nearestCm = 0;
    double farthestCm = 0;
  };
  Summary Line() const;

  // The points as the GPU holds them. Generation() changes when the buffer
  // was built anew; otherwise it only grows at its end (or drops the
  // running sweep's steps from its end), its start left as it was.
  const std::vector<CloudVertex>& Buffer() const { return buffer_; }
  unsigned long Generation() const { return generation_; }
  // The parts of Buffer() that are drawn, in buffer order.
  std::vector<Range> Drawn() const;
  std::size_t DrawnCount() const;
  // Of the drawn points; lo = hi = 0 without points.
  CloudBounds Bounds() const;
  double DrawnNearestCm() const;
  double DrawnFarthestCm() const;

 private:
  // A laser position's points in the buffer, with their extent.
  struct Part {
    Range range;
    float nearCm = 0, farCm = 0;
    cv::Vec3f lo, hi;
  };
  using Parts = std::map<int, Part>;  ///< by laser position
  static Part Append(std::vector<CloudVertex>& buffer, const std::vector<RowPoint>& points);
  // Runs `f` over the drawn parts: the complete sweep's at positions the
  // running one has not reached, then the running sweep's.
  template <typename F>
  void ForDrawn(F&& f) const;

  std::vector<CloudVertex> buffer_;
  unsigned long generation_ = 0;
  std::size_t completeCount_ = 0;  ///< the complete sweep's points at the buffer's start
  Parts complete_;  ///< the last complete sweep
  Parts running_;   ///< the sweep under way (its steps so far)
  int completeSweep_ = 0;
  int runningSweep_ = 0;
  int runningStep_ = 0;
  int runningSteps_ = 0;
};

#endif
