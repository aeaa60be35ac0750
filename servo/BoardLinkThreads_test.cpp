// SetConfig and SetHorz called from two threads at once, over the fake usbfs.
// Also run under ThreadSanitizer (ctest label "threads").

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeUsbfs.h"
#include "SetConfig.h"
#include "SetHorz.h"

namespace {

using ::testing::SizeIs;

// The window's "Move Laser" and the worker's sweep call in from two threads;
// each call must run whole, from the rescan to the close, before the next.
TEST(BoardLinkThreadsTest, CallsFromTwoThreadsNeverOverlap) {
  FakeUsbfs& usbfs = FakeUsbfs::Get();
  usbfs.Reset();
  usbfs.AddBoard("002");
  usbfs.SetTransferTime(std::chrono::milliseconds(2));
  constexpr int kCallsEach = 40;
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  auto startTogether = [&ready] {
    ready.fetch_add(1);
    while (ready.load() < 2) {
      std::this_thread::yield();
    }
  };
  std::thread worker([&] {
    startTogether();
    for (int i = 0; i < kCallsEach; ++i) {
      failures += SetHorz(24 + 5 * (i % 40)) != 0;
    }
  });
  std::thread window([&] {
    startTogether();
    for (int i = 0; i < kCallsEach; ++i) {
      failures += (i % 2 == 0 ? SetConfig() : SetHorz(100)) != 0;
    }
  });
  worker.join();
  window.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_THAT(usbfs.Requests(), SizeIs(2 * kCallsEach));
  EXPECT_EQ(usbfs.Overlaps(), 0);
}

}  // namespace
