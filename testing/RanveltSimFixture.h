#ifndef RANVELT_TESTING_RANVELTSIMFIXTURE_H
#define RANVELT_TESTING_RANVELTSIMFIXTURE_H

// The main window on the virtual rig, with the real worker, camera
// controller and servo code, in a working directory of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <opencv2/core.hpp>
#include <wx/weakref.h>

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
