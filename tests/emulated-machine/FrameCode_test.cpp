// The feeder's mark reads back as written and leaves the red channel, the
// only one the stripe finder compares, as it was.

#include "FrameCode.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

namespace {

TEST(FrameCodeTest, ReadsBackWhatWasDrawnAndLeavesRedAlone) {
  cv::Mat frame(480, 640, CV_8UC3);
  cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
  std::vector<cv::Mat> before;
  cv::split(frame, before);
  for (const framecode::Mark mark : {framecode::Mark{0, 20}, framecode::Mark{123456789, 219},
                                     framecode::Mark{0xffffffffu, 255}}) {
    framecode::Draw(frame, mark);
    framecode::Mark read{};
    ASSERT_TRUE(framecode::Read(frame, read));
    EXPECT_EQ(read.number, mark.number);
    EXPECT_EQ(read.position, mark.position);
    std::vector<cv::Mat> after;
    cv::split(frame, after);
    EXPECT_EQ(cv::norm(before[2], after[2], cv::NORM_INF), 0);
  }
}

TEST(FrameCodeTest, AFrameWithoutTheMarkIsNotRead) {
  cv::Mat grey(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
  framecode::Mark read{};
  EXPECT_FALSE(framecode::Read(grey, read));
  EXPECT_FALSE(framecode::Read(cv::Mat(4, 640, CV_8UC3, cv::Scalar::all(0)), read));
}

}  // namespace
