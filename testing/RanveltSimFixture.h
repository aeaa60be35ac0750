#ifndef RANVELT_TESTING_RANVELTSIMFIXTURE_H
#define RANVELT_TESTING_RANVELTSIMFIXTURE_H

// The main window on the virtual rig, with the real worker, camera
// controller and servo code, in a working directory of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <sstream>
#include <string>

#include <cmath>

#include <opencv2/core.hpp>
#include <wx/menu.h>
#include <wx/weakref.h>

#include "GrabThread.h"
#include "GuiTest.h"
#include "RanveltMain.h"
#include "RigGeometry.h"
#include "VirtualRig.h"
#include "WorkDir.h"

class RanveltSimTest : public testing::Test {
 protected:
  void SetUp() override {
    cv::setNumThreads(0);  // OpenCV's own threads would only slow the checks
    VirtualRig::Instance().Reset();
    workDir.emplace("ranvelt-sim");
    OpenFrame();
  }
  void TearDown() override {
    if (frame) frame->Close();
    PumpUntil([this] { return !frame; }, std::chrono::seconds(5));
    PumpEvents();
    workDir.reset();
  }

  void OpenFrame() {
    frame = new RanveltFrame(nullptr, wxID_ANY);
    frame->Show();
    PumpEvents();
  }
  VirtualRig& Rig() { return VirtualRig::Instance(); }
  // Every grab thread has ended, as it does with the worker that grabbed
  // through it (the deadline only ends a hang).
  static bool GrabThreadsEnded() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (GrabThread::Running() != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // calibration.dat as a calibration on the rig gives it, at 60, 80, ...,
  // 140 cm.
  static void WriteRigCalibrationTable() {
    std::ofstream table("calibration.dat", std::ios::binary);
    for (int distance = 60; distance <= 140; distance += 20) {
      table << (distance == 60 ? "" : "\n") << distance << ">";
      for (int laser = 219; laser > 19; laser -= 5) {
        table << laser << "," << static_cast<int>(rig::StripeColumn(laser, distance)) << "|";
      }
    }
  }
  wxString LogText() {
    auto* log = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName(wxT("ID_TEXTCTRL1"), frame));
    return log == nullptr ? wxString() : log->GetValue();
  }
  int Summaries() {
    const wxString log = LogText();
    int count = 0;
    for (size_t at = log.find(wxT("Summary --")); at != wxString::npos;
         at = log.find(wxT("Summary --"), at + 1)) {
      ++count;
    }
    return count;
  }
  void Click(const char* name) { ASSERT_TRUE(ClickButton(frame, name)) << name; }
  // Chooses a menu item as the menu bar holds it.
  void Choose(const wxString& menu, const wxString& item) {
    wxMenuBar* bar = frame->GetMenuBar();
    ASSERT_NE(bar, nullptr);
    const int id = bar->FindMenuItem(menu, item);
    ASSERT_NE(id, wxNOT_FOUND) << menu << " > " << item;
    wxCommandEvent choose(wxEVT_MENU, id);
    choose.SetEventObject(frame);
    frame->ProcessWindowEvent(choose);
  }
  // Painted pixels (grey above 0, lit by the laser) of a depth image
  // against the grey level of the rig's true depth there. A pixel agrees
  // within B(Z) = 4 px * Z^2 / 9000 cm + interpolationCm: every stripe pixel
  // takes its own column's distance and lies up to 2.5 columns off the
  // stripe's centre, the table adds up to 1.5 columns (truncated centres),
  // one column is worth Z^2 / 9000 cm at depth Z, and the table's linear
  // interpolation between calibration distances adds `interpolationCm`;
  // 255 / 35 grey levels per cm, plus one level of rounding.
  struct DepthAgreement {
    int painted = 0;
    int within = 0;
  };
  DepthAgreement CompareDepthImage(const cv::Mat& shown, double interpolationCm) {
    DepthAgreement result;
    const cv::Mat truth = Rig().TrueDepth();
    const cv::Mat lit = Rig().LitMask();
    EXPECT_EQ(shown.size(), truth.size());
    EXPECT_EQ(shown.type(), CV_8UC1);
    if (shown.size() != truth.size() || shown.type() != CV_8UC1) return result;
    for (int y = 0; y < shown.rows; ++y) {
      for (int x = 0; x < shown.cols; ++x) {
        const int grey = shown.at<uchar>(y, x);
        if (grey == 0 || lit.at<uchar>(y, x) == 0) continue;
        ++result.painted;
        const double z = truth.at<float>(y, x);
        const double bound = (4.0 * z * z / 9000.0 + interpolationCm) * 255.0 / 35.0 + 1;
        if (std::abs(grey - GreyOf(z)) <= bound) ++result.within;
      }
    }
    return result;
  }
  // The grey level of a distance in the depth image: 255 below 75 cm,
  // falling linearly to 0 at 110 cm.
  static double GreyOf(double cm) {
    if (cm < 75) return 255;
    if (cm > 110) return 0;
    return 255.0 * (110 - cm) / 35.0;
  }

  static std::string ReadFile(const char* name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::optional<WorkDir> workDir;
  wxWeakRef<RanveltFrame> frame;
};

#endif
