#include "VirtualRig.h"

#include <usb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "OpenCamera.h"
#include "SetConfig.h"
#include "SetHorz.h"
#include "VirtualCamera.h"

namespace {

// OpenCV's thread pool (TBB) is not built for ThreadSanitizer, which then
// reports the pool's own hand-offs; these tests need no pool.
const bool kOpenCvSerial = [] {
  cv::setNumThreads(0);
  return true;
}();

// The finder's mask: the red difference, smoothed 9 x 9, above 40.
cv::Mat StripeMask(const cv::Mat& reference, const cv::Mat& frame) {
  cv::Mat refRed;
  cv::Mat frameRed;
  cv::extractChannel(reference, refRed, 2);
  cv::extractChannel(frame, frameRed, 2);
  cv::Mat diff = frameRed - refRed;  // saturates at 0
  cv::GaussianBlur(diff, diff, cv::Size(9, 9), 0, 0, cv::BORDER_REPLICATE);
  cv::Mat mask;
  cv::threshold(diff, mask, 40, 255, cv::THRESH_BINARY);
  return mask;
}

// Centre column and width of the mask on row `v`; NaN centre when empty.
void RowStripe(const cv::Mat& mask, int v, double& centre, int& width) {
  double sum = 0;
  width = 0;
  for (int u = 0; u < mask.cols; ++u) {
    if (mask.at<unsigned char>(v, u)) {
      sum += u;
      ++width;
    }
  }
  centre = width ? sum / width : std::nan("");
}

class RigTest : public ::testing::Test {
 protected:
  void SetUp() override { rig.Reset(7); }
  VirtualRig& rig = VirtualRig::Instance();
};

TEST(RigGeometryTest, StripeStaysInsideTheFrameAcrossTheSweepFrom60To140Cm) {
  for (int servo = 219; servo > 19; servo -= 5) {
    for (double z = 60; z <= 140; z += 5) {
      const double u = rig::StripeColumn(servo, z);
      EXPECT_GT(u, 50) << "servo " << servo << " at " << z << " cm";
      EXPECT_LT(u, rig::kFrameWidth - 1 - 50) << "servo " << servo << " at " << z << " cm";
      EXPECT_NEAR(rig::DepthAtColumn(servo, u), z, 1e-9);
    }
  }
  EXPECT_NEAR(rig::StripeColumn(219, 60), 578.0, 0.1);
  EXPECT_NEAR(rig::StripeColumn(24, 140), 54.4, 0.1);
}

struct StripeCase {
  const char* name;
  double depthCm;
  int servo;
};

class StripeColumnTest : public ::testing::TestWithParam<StripeCase> {};

TEST_P(StripeColumnTest, MaskCentreFollowsTheGeometryOnEveryRow) {
  const StripeCase c = GetParam();
  VirtualRig rig;
  rig.SetScene(FlatWallScene(c.depthCm));
  cv::Mat reference;
  cv::Mat frame;
  rig.RenderFrame(rig::kParkServo, false, 0, reference);
  rig.RenderFrame(c.servo, true, 1, frame);
  const cv::Mat mask = StripeMask(reference, frame);
  const double expected = rig::StripeColumn(c.servo, c.depthCm);
  for (int v = 0; v < mask.rows; ++v) {
    double centre = 0;
    int width = 0;
    RowStripe(mask, v, centre, width);
    ASSERT_NEAR(centre, expected, 0.6) << "row " << v;
    ASSERT_GE(width, 4) << "row " << v;
    ASSERT_LE(width, 6) << "row " << v;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripeColumnTest,
    ::testing::Values(StripeCase{"near_first", 60, 219}, StripeCase{"near_last", 60, 24},
                      StripeCase{"middle", 100, 124}, StripeCase{"far_first", 140, 219},
                      StripeCase{"far_last", 140, 24}, StripeCase{"calibration_edge", 65, 74}),
    [](const ::testing::TestParamInfo<StripeCase>& p) { return std::string(p.param.name); });

TEST_F(RigTest, NoStripeWhileParkedOrSwitchedOffAndNoiseStaysFarBelowTheThreshold) {
  VirtualCamera camera(rig);
  ASSERT_EQ(rig.Board().Position(), rig::kParkServo);
  cv::Mat reference = camera.QueryFrame()->clone();
  cv::Mat parked = camera.QueryFrame()->clone();
  EXPECT_EQ(cv::countNonZero(StripeMask(reference, parked)), 0);
  cv::Mat absDiff;
  cv::absdiff(reference, parked, absDiff);
  double maxDiff = 0;
  cv::minMaxLoc(absDiff.reshape(1), nullptr, &maxDiff);
  EXPECT_GT(maxDiff, 0) << "frames carry noise";
  EXPECT_LE(maxDiff, 6);

  // Moved to 100 the stripe appears; switched off by hand it goes.
  ASSERT_EQ(rig.Board().ControlRequest(0, 0x40, 4, 100, 0, 0, 100), 0);
  EXPECT_GT(cv::countNonZero(StripeMask(reference, *camera.QueryFrame())), 400);
  rig.SetLaserOn(false);
  EXPECT_FALSE(rig.StripeShown());
  EXPECT_EQ(cv::countNonZero(StripeMask(reference, *camera.QueryFrame())), 0);
  rig.SetLaserOn(true);
  EXPECT_GT(cv::countNonZero(StripeMask(reference, *camera.QueryFrame())), 400);

  const auto frames = rig.Frames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(rig.FrameCount(), 5u);
  const int positions[] = {220, 220, 100, 100, 100};
  const bool stripes[] = {false, false, true, false, true};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].index, i);
    EXPECT_EQ(frames[i].laserPos, positions[i]) << i;
    EXPECT_EQ(frames[i].stripe, stripes[i]) << i;
    EXPECT_TRUE(frames[i].delivered);
  }
}

TEST_F(RigTest, CameraPropertiesAndPacing) {
  VirtualCamera camera(rig);
  EXPECT_EQ(camera.GetProperty(cv::CAP_PROP_FRAME_WIDTH), 640);
  EXPECT_EQ(camera.GetProperty(cv::CAP_PROP_FRAME_HEIGHT), 480);
  EXPECT_EQ(camera.GetProperty(cv::CAP_PROP_FPS), 30);
  EXPECT_EQ(camera.GetProperty(cv::CAP_PROP_BRIGHTNESS), 0);
  const cv::Mat* frame = camera.QueryFrame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->type(), CV_8UC3);
  EXPECT_EQ(frame->size(), cv::Size(640, 480));

  // Paced at 50 fps, six grabs are spread over at least five periods.
  rig.SetFrameRate(50);
  EXPECT_EQ(camera.GetProperty(cv::CAP_PROP_FPS), 50);
  rig.ClearFrameLog();
  for (int i = 0; i < 6; ++i) {
    camera.QueryFrame();
  }
  const auto frames = rig.Frames();
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_GE(frames.back().time - frames.front().time, std::chrono::milliseconds(99));
}

TEST(RigDeterminismTest, SameSeedSameFramesOtherSeedOtherNoise) {
  auto sequence = [](std::uint64_t seed) {
    VirtualRig rig;
    rig.Reset(seed);
    rig.SetScene(BoxOnWallScene());
    std::vector<cv::Mat> frames;
    for (int pos : {220, 219, 119, 24}) {
      cv::Mat f;
      rig.RenderFrame(pos, pos != 220, frames.size(), f);
      frames.push_back(f);
    }
    return frames;
  };
  const auto a = sequence(11);
  const auto b = sequence(11);
  const auto c = sequence(12);
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(cv::norm(a[i], b[i], cv::NORM_INF), 0) << i;
    EXPECT_GT(cv::norm(a[i], c[i], cv::NORM_INF), 0) << i;
  }
  EXPECT_GT(cv::norm(a[0], a[1], cv::NORM_INF), 0);
}

// A frame kept without the stripe and given it later is the frame rendered
// with it, in every scene and with the servo between values.
TEST(RigDeterminismTest, StripeAddedLaterGivesTheRenderedFrame) {
  VirtualRig rig;
  for (const Scene& scene : ScenePresets()) {
    rig.SetScene(scene);
    for (double pos : {219.0, 121.5, 24.0}) {
      cv::Mat rendered;
      cv::Mat added;
      rig.RenderFrame(pos, true, 7, rendered);
      rig.RenderFrame(pos, false, 7, added);
      rig.AddStripe(pos, added);
      EXPECT_EQ(cv::norm(rendered, added, cv::NORM_INF), 0) << scene.name << " " << pos;
    }
  }
}

TEST_F(RigTest, TruthShadowsAndCalibrationObject) {
  auto depthAt = [&](double x, double y, double z) {
    const int u = static_cast<int>(std::lround(rig::kPrincipalX + rig::kFocalLength * x / z));
    const int v = static_cast<int>(std::lround(rig::kPrincipalY + rig::kFocalLength * y / z));
    return rig.TrueDepth().at<float>(v, u);
  };
  rig.SetScene(BoxOnWallScene());
  EXPECT_FLOAT_EQ(depthAt(0, 0, 80), 80);     // the box's front
  EXPECT_FLOAT_EQ(depthAt(40, 0, 120), 120);  // the wall beside it
  // Left of the box the wall lies in the laser's shadow: the laser, 15 cm to
  // the right, sees this point behind the box.
  const cv::Mat lit = rig.LitMask();
  auto litAt = [&](double x, double y, double z) {
    const int u = static_cast<int>(std::lround(rig::kPrincipalX + rig::kFocalLength * x / z));
    const int v = static_cast<int>(std::lround(rig::kPrincipalY + rig::kFocalLength * y / z));
    return lit.at<unsigned char>(v, u) != 0;
  };
  EXPECT_FALSE(litAt(-35, 0, 120));
  EXPECT_TRUE(litAt(-50, 0, 120));
  EXPECT_TRUE(litAt(40, 0, 120));
  EXPECT_TRUE(litAt(0, 0, 80));

  rig.SetScene(TiltedPlaneScene());
  const cv::Mat tilted = rig.TrueDepth();
  EXPECT_NEAR(tilted.at<float>(240, 320), 100, 1e-3);
  EXPECT_NEAR(tilted.at<float>(240, 0), 100 / (1 + std::tan(25 * M_PI / 180) * 320 / 600.0), 1e-3);
  EXPECT_LT(tilted.at<float>(240, 0), tilted.at<float>(240, 639));

  // The calibration object hides the scene behind it, and leaves it again.
  rig.SetCalibrationObject(70.0);
  EXPECT_EQ(rig.CalibrationObject(), 70.0);
  double lo = 0;
  double hi = 0;
  cv::minMaxLoc(rig.TrueDepth(), &lo, &hi);
  EXPECT_FLOAT_EQ(lo, 70);
  EXPECT_FLOAT_EQ(hi, 70);
  rig.SetCalibrationObject(std::nullopt);
  EXPECT_NEAR(rig.TrueDepth().at<float>(240, 320), 100, 1e-3);
}

// At servo value 55 the sheet crosses the box (front at 80 cm) at X = -18.3
// cm, so on the box's rows the wall behind lies in its shadow: one stripe, on
// the box. Above the box the sheet reaches the wall.
TEST(RigShadowTest, BoxHidesTheWallBehindItFromTheLaser) {
  VirtualRig rig;
  rig.SetScene(BoxOnWallScene());
  cv::Mat reference;
  cv::Mat frame;
  rig.RenderFrame(rig::kParkServo, false, 0, reference);
  rig.RenderFrame(55, true, 1, frame);
  const cv::Mat mask = StripeMask(reference, frame);
  double centre = 0;
  int width = 0;
  RowStripe(mask, 240, centre, width);
  EXPECT_NEAR(centre, rig::StripeColumn(55, 80), 0.6);
  EXPECT_LE(width, 6) << "nothing on the wall";
  RowStripe(mask, 60, centre, width);
  EXPECT_NEAR(centre, rig::StripeColumn(55, 120), 0.6);
  EXPECT_LE(width, 6);
}

TEST_F(RigTest, OpenCameraGivesTheRigsCamera) {
  std::unique_ptr<FrameSource> camera = OpenCamera();
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->GetProperty(cv::CAP_PROP_FRAME_HEIGHT), 480);
  ASSERT_EQ(SetHorz(124), 0);
  ASSERT_NE(camera->QueryFrame(), nullptr);
  ASSERT_EQ(rig.Frames().size(), 1u);
  EXPECT_EQ(rig.Frames()[0].laserPos, 124);
  EXPECT_TRUE(rig.Frames()[0].stripe);
}

TEST_F(RigTest, FrameHookCanWithholdFrames) {
  VirtualCamera camera(rig);
  rig.SetFrameHook([](const FrameInfo& info) { return info.index != 1; });
  EXPECT_NE(camera.QueryFrame(), nullptr);
  EXPECT_EQ(camera.QueryFrame(), nullptr);
  EXPECT_NE(camera.QueryFrame(), nullptr);
  const auto frames = rig.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_FALSE(frames[1].delivered);
  EXPECT_TRUE(frames[2].delivered);
}

// Walks the stand-in's lists the way the servo code does.
struct usb_device* FindBoard() {
  usb_init();
  usb_find_busses();
  usb_find_devices();
  for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
    for (struct usb_device* dev = bus->devices; dev; dev = dev->next) {
      if (dev->descriptor.idVendor == 0x6666 && dev->descriptor.idProduct == 0x0003) {
        return dev;
      }
    }
  }
  return nullptr;
}

int Send(int type, int request, int value) {
  struct usb_device* dev = FindBoard();
  if (!dev) return -1000;
  usb_dev_handle* h = usb_open(dev);
  if (!h) return -2000;
  const int r = usb_control_msg(h, type, request, value, 0, nullptr, 0, 100);
  usb_close(h);
  return r;
}

TEST_F(RigTest, LibraryStandInAnswersFromTheBoardAndRecordsEveryRequest) {
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(0x00, 9, 1), 0);
  EXPECT_TRUE(rig.Board().Configured());
  EXPECT_EQ(Send(0x40, 4, 100), 0);
  EXPECT_EQ(rig.Board().Position(), 100);
  EXPECT_EQ(Send(0x40, 5, 100), -32) << "an unknown request stalls";
  EXPECT_EQ(Send(0x00, 9, 2), -32) << "only configuration 1";
  EXPECT_EQ(rig.Board().Position(), 100);

  rig.Board().SetResponse(BoardResponse::Stall);
  EXPECT_EQ(Send(0x40, 4, 150), -32);
  rig.Board().SetResponse(BoardResponse::Timeout);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(0x40, 4, 150), -110);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_EQ(rig.Board().Position(), 100);
  rig.Board().SetResponse(BoardResponse::Accept);

  rig.Board().SetOpenFails(true);
  EXPECT_EQ(Send(0x40, 4, 60), -9);
  rig.Board().SetOpenFails(false);
  rig.Board().SetAttached(false);
  EXPECT_EQ(Send(0x40, 4, 60), -1000);
  rig.Board().SetAttached(true);

  // Two boards: the first in bus order is found, the second moves nothing.
  rig.Board().SetSecondBoardAttached(true);
  EXPECT_EQ(Send(0x40, 4, 60), 0);
  EXPECT_EQ(rig.Board().Position(), 60);
  EXPECT_EQ(FindBoard()->bus->dirname, std::string("001"));

  const auto requests = rig.Board().Requests();
  ASSERT_EQ(requests.size(), 7u);
  const int values[] = {1, 100, 100, 2, 150, 150, 60};
  const int results[] = {0, 0, -32, -32, -32, -110, 0};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].value, values[i]) << i;
    EXPECT_EQ(requests[i].result, results[i]) << i;
    EXPECT_EQ(requests[i].board, 0);
    EXPECT_EQ(requests[i].timeoutMs, 100);
    EXPECT_GE(requests[i].time, i ? requests[i - 1].time : before);
  }
  EXPECT_EQ(rig.Board().OpenHandles(), 0);
  EXPECT_EQ(rig.Board().TotalOpens(), 8u);  // every send but the one to the unplugged board
}

// The servo code that the program links, on the virtual board.
TEST_F(RigTest, ServoCodeReachesTheBoard) {
  EXPECT_EQ(SetConfig(), 0);
  EXPECT_TRUE(rig.Board().Configured());
  EXPECT_EQ(SetHorz(100), 0);
  EXPECT_EQ(rig.Board().Position(), 100);
  EXPECT_EQ(SetHorz(19), -3);
  EXPECT_EQ(SetHorz(221), -3);

  rig.Board().SetResponse(BoardResponse::Stall);
  EXPECT_EQ(SetHorz(120), -2);
  rig.Board().SetResponse(BoardResponse::Accept);
  rig.Board().SetOpenFails(true);
  EXPECT_EQ(SetHorz(120), -4);
  rig.Board().SetOpenFails(false);
  rig.Board().SetAttached(false);
  EXPECT_EQ(SetConfig(), -1);
  EXPECT_EQ(SetHorz(120), -1);
  rig.Board().SetAttached(true);
  EXPECT_EQ(SetHorz(20), 0);
  EXPECT_EQ(SetHorz(220), 0);
  EXPECT_EQ(rig.Board().Position(), 220);

  const auto requests = rig.Board().Requests();
  ASSERT_EQ(requests.size(), 5u);
  const int types[] = {0x00, 0x40, 0x40, 0x40, 0x40};
  const int codes[] = {9, 4, 4, 4, 4};
  const int values[] = {1, 100, 120, 20, 220};
  const int results[] = {0, 0, -32, 0, 0};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].requestType, types[i]) << i;
    EXPECT_EQ(requests[i].request, codes[i]) << i;
    EXPECT_EQ(requests[i].value, values[i]) << i;
    EXPECT_EQ(requests[i].index, 0) << i;
    EXPECT_EQ(requests[i].length, 0) << i;
    EXPECT_EQ(requests[i].timeoutMs, 100) << i;
    EXPECT_EQ(requests[i].result, results[i]) << i;
  }
  EXPECT_EQ(rig.Board().OpenHandles(), 0);
}

// Under ThreadSanitizer: a grabbing worker while the window thread moves the
// calibration object, switches the scene and the laser.
TEST_F(RigTest, GrabbingWhileTheSceneChangesIsSafe) {
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    VirtualCamera camera(rig);
    for (int pos = 219; !stop.load(); pos = pos > 24 ? pos - 5 : 219) {
      SetHorz(pos);
      camera.QueryFrame();
    }
  });
  const auto presets = ScenePresets();
  for (int i = 0; i < 8; ++i) {
    rig.SetScene(presets[static_cast<std::size_t>(i) % presets.size()]);
    rig.SetCalibrationObject(60.0 + 10 * i);
    rig.SetLaserOn(i % 2 == 0);
    (void)rig.Board().Position();
  }
  while (rig.FrameCount() < 10) {
    std::this_thread::yield();
  }
  stop = true;
  worker.join();
  EXPECT_EQ(rig.Board().OpenHandles(), 0);
}

}  // namespace

namespace {

// The lens: Unproject undoes Project over the whole picture; with it on the
// truth follows the true rays (a tilted plane's depth at a pixel is the
// depth on that pixel's undistorted ray), the camera reports it, and a flat
// wall's stripe bends as the lens bends a straight line.
TEST(RigLensTest, DistortsFramesAndKeepsTheTruthExact) {
  const RigLens lens = RigLens::Distorting();
  double worst = 0;
  for (int v = 0; v <= rig::kFrameHeight; v += 40) {
    for (int u = 0; u <= rig::kFrameWidth; u += 40) {
      const cv::Point2d back = lens.Project(lens.Unproject(cv::Point2d(u, v)));
      worst = std::max(worst, cv::norm(back - cv::Point2d(u, v)));
    }
  }
  EXPECT_LT(worst, 1e-9);
  // The picture's corner moves toward the centre by about 12 px.
  const cv::Point2d corner = lens.Project(cv::Point2d(-320.0 / 600, -240.0 / 600));
  EXPECT_NEAR(cv::norm(corner - cv::Point2d(0, 0)), 12, 3);

  VirtualRig rig;
  rig.SetLens(lens);
  rig.SetScene(TiltedPlaneScene());
  const cv::Mat depth = rig.TrueDepth();
  const Surface plane = TiltedPlaneScene().surfaces.front();
  for (const cv::Point& p : {cv::Point(5, 7), cv::Point(320, 240), cv::Point(630, 470)}) {
    const cv::Point2d xy = lens.Unproject(cv::Point2d(p.x, p.y));
    const cv::Vec3d ray(xy.x, xy.y, 1);
    EXPECT_NEAR(depth.at<float>(p), plane.offset / plane.normal.dot(ray), 1e-3) << p;
  }
  const CameraIntrinsics k = VirtualCamera(rig).Intrinsics().value();
  EXPECT_EQ(k.distortion, (std::vector<double>{lens.k1, lens.k2, lens.p1, lens.p2, 0.0}));

  // A flat wall: in every row the stripe lies where the pixel's true ray
  // meets the sheet, so it bends with the lens.
  rig.SetScene(FlatWallScene(100));
  constexpr int kServo = 40;
  cv::Mat withStripe;
  rig.RenderFrame(kServo, true, 0, withStripe);
  cv::Mat without;
  rig.RenderFrame(kServo, false, 0, without);
  const auto centre = [&](int row) {
    double sum = 0;
    double weight = 0;
    for (int u = 0; u < rig::kFrameWidth; ++u) {
      const double d = withStripe.at<cv::Vec3b>(row, u)[2] - without.at<cv::Vec3b>(row, u)[2];
      if (d > 20) {
        sum += d * u;
        weight += d;
      }
    }
    return sum / weight;
  };
  // The sheet lights x = 15 / 100 - tan(theta) on the wall: the column of
  // each row whose ray has that x.
  const double x = 0.15 - std::tan(rig::LaserAngle(kServo));
  const auto expected = [&](int row) {
    double lo = 0;
    double hi = rig::kFrameWidth;
    for (int i = 0; i < 60; ++i) {
      const double mid = (lo + hi) / 2;
      (lens.Unproject(cv::Point2d(mid, row)).x < x ? lo : hi) = mid;
    }
    return lo;
  };
  for (int row : {0, 120, 240, 479}) EXPECT_NEAR(centre(row), expected(row), 0.3) << row;
  EXPECT_GT(std::abs(expected(0) - expected(240)), 2.0);
}

}  // namespace
