/*
 * Sends the board its configuration request under the shared lock and returns the result
 * unchanged.
 */
#include "SetConfig.h"

#include <cstdio>

#include "BoardLink.h"

int SetConfig() {
  // Standard SET_CONFIGURATION, host to device, recipient device: configuration 1.
  constexpr servolink::BoardRequest kSetConfiguration{0x00, 9, 1};

  // Held until return, so the message is printed before SetHorz can start sending.
  std::lock_guard<std::mutex> hold(servolink::LinkMutex());
  int ret = 0;
  const int result = servolink::SendToBoard(kSetConfiguration, &ret);
  if (result == servolink::kRequestFailed) {
    std::printf("Unable to send SET_CONFIGURATION standard request, ret = %d...\n", ret);
    std::fflush(stdout);
  }
  return result;
}
