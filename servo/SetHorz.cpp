#include "SetHorz.h"

#include <cstdio>

#include "BoardLink.h"

namespace {
constexpr int kLowestPosition = 20;   // servo value
constexpr int kHighestPosition = 220;  // servo value
constexpr int kSetDuty = 4;            // the board's vendor request
}  // namespace

int SetHorz(int horz) {
  // Checked before anything touches USB.
  if (horz < kLowestPosition || horz > kHighestPosition) {
    std::printf("Illegal offset (%d) specified.\n", horz);
    std::fflush(stdout);
    return servolink::kOutOfRange;
  }

  // Vendor request, host to device, recipient device; the position in wValue.
  const servolink::BoardRequest setDuty{0x40, kSetDuty, horz};

  std::lock_guard<std::mutex> hold(servolink::LinkMutex());
  int ret = 0;
  const int result = servolink::SendToBoard(setDuty, &ret);
  if (result == servolink::kRequestFailed) {
    std::printf("Unable to send SET_DUTY vendor request, ret = %d...\n", ret);
    std::fflush(stdout);
  }
  return result;
}
