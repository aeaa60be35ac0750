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

// One point as it goes to the GPU: position (m) and colour, 16 bytes.
struct CloudVertex {
  float x, y, z;
  std::uint8_t r, g, b, a;
};

enum class CloudColour {
  Scene,     ///< the scene's colour where the point lies
  Distance,  ///< by distance, near to far over the drawn cloud's range
};

// The colour of `cm` on the distance scale from `nearCm` (red) to `farCm`
// (blue), as red, green, blue.
void DistanceColour(double cm, double nearCm, double farCm, std::uint8_t rgb[3]);

class LiveCloud {
 public:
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

  // Every drawn point, coloured.
  void Vertices(CloudColour colour, std::vector<CloudVertex>& out) const;
  std::size_t DrawnCount() const;
  // Of the drawn points; lo = hi = 0 without points.
  CloudBounds Bounds() const;
  double DrawnNearestCm() const { return drawnNear_; }
  double DrawnFarthestCm() const { return drawnFar_; }

 private:
  void Update();
  using Steps = std::map<int, std::vector<RowPoint>>;  ///< by laser position
  Steps complete_;  ///< the last complete sweep
  Steps running_;   ///< the sweep under way (its steps so far)
  int completeSweep_ = 0;
  int runningSweep_ = 0;
  int runningStep_ = 0;
  int runningSteps_ = 0;
  double drawnNear_ = 0, drawnFar_ = 0;
  CloudBounds bounds_;
};

#endif
