// A redraw of the 3D view on the display's OpenGL (Mesa's software renderer
// under Xvfb): 43,200 points (a 1920x1080 sweep, one point per row and
// step) and 1,000,000 points, at a 1280x720 canvas. The points are in the
// vertex buffer already (uploaded once per step or sweep); a redraw draws
// them and the scanner, glFinish included. BM_Step: the window's whole work
// for one step of a running sweep (BM_Step/480, /720, /1080 for frames of
// 640x480, 1280x720 and 1920x1080).
//
//   xvfb-run -a -s '-screen 0 1920x1080x24' build/view3d/ranvelt_view3d_benchmark

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include <GL/gl.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/sizer.h>

#include "View3DWindow.h"

namespace {

class BenchApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

View3DWindow* g_view = nullptr;

void PumpAll() {
  for (int i = 0; i < 20; ++i) {
    while (wxTheApp->Pending()) wxTheApp->Dispatch();
    wxTheApp->ProcessPendingEvents();
    wxMilliSleep(5);
  }
}

// A box before a wall, as a sweep's row points lie.
SweepResult Cloud(int n) {
  SweepResult r;
  r.sweepNumber = 1;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> u(-0.4f, 0.4f), v(-0.3f, 0.3f);
  r.points.resize(static_cast<size_t>(n));
  for (RowPoint& p : r.points) {
    p.xyz = cv::Point3f(u(random), v(random), 1.2f);
    if (std::abs(p.xyz.x) < 0.1f && std::abs(p.xyz.y) < 0.1f) p.xyz.z = 0.8f;
    p.distance = p.xyz.z * 100;
    p.colour = cv::Vec3b(static_cast<uchar>(random() % 256), 160, 90);
    p.laserPos = 24 + static_cast<int>(random() % 40) * 5;
  }
  return r;
}

void BM_Redraw(benchmark::State& state) {
  g_view->Canvas()->SetPointSize(static_cast<float>(state.range(1)));
  g_view->CompleteSweep(Cloud(static_cast<int>(state.range(0))));
  PumpAll();
  g_view->Canvas()->DrawNow();  // the upload
  for (auto _ : state) {
    if (!g_view->Canvas()->DrawNow()) {
      state.SkipWithError("no OpenGL context");
      break;
    }
    state.SetIterationTime(g_view->Canvas()->LastDrawMs() / 1000);
  }
  state.counters["points"] = static_cast<double>(state.range(0));
}
// The window's work for one step of a running sweep over the last complete
// one, as the main window does it when a step's points arrive: the step
// handed to the view, and the redraw that follows (the upload included,
// glFinish included), for camera frames of `rows` rows (one point per row
// and step: 40 x rows points in a sweep).
void BM_Step(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  g_view->Canvas()->SetPointSize(2);
  SweepResult complete = Cloud(rows * 40);
  complete.sweepNumber = 1;
  for (size_t i = 0; i < complete.points.size(); ++i) {
    complete.points[i].laserPos = 219 - 5 * static_cast<int>(i / static_cast<size_t>(rows));
    complete.points[i].v = static_cast<int>(i % static_cast<size_t>(rows));
  }
  g_view->CompleteSweep(complete);
  PumpAll();
  g_view->Canvas()->DrawNow();
  // A step's points: one per row at its laser position.
  std::vector<std::shared_ptr<const std::vector<RowPoint>>> steps;
  for (int step = 0; step < 40; ++step) {
    auto points = std::make_shared<std::vector<RowPoint>>();
    for (int row = 0; row < rows; ++row) {
      points->push_back(complete.points[static_cast<size_t>(step * rows + row)]);
    }
    steps.push_back(points);
  }
  int sweep = 2, step = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    g_view->AddStep(sweep, step + 1, 40, 219 - 5 * step, steps[static_cast<size_t>(step)]);
    if (++step == 40) {
      // The sweep completes as the window is told after its last step: its
      // cost counts in that step's.
      complete.sweepNumber = sweep;
      g_view->CompleteSweep(complete);
      step = 0;
      ++sweep;
    }
    if (!g_view->Canvas()->DrawNow()) {
      state.SkipWithError("no OpenGL context");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  state.counters["points_per_sweep"] = rows * 40.0;
}
BENCHMARK(BM_Step)->Arg(480)->Arg(720)->Arg(1080)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(400)->Repetitions(5)->ComputeStatistics("max", [](const std::vector<double>& v) {
      return *std::max_element(v.begin(), v.end());
    })->ReportAggregatesOnly(true);

// Points of 2 px (the view's default) and of 1 px.
BENCHMARK(BM_Redraw)->ArgsProduct({{43200, 1000000}, {2, 1}})->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(BenchApp);

int main(int argc, char** argv) {
  wxApp::SetInstance(new BenchApp);
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  wxTheApp->CallOnInit();
  g_view = View3DWindow::Create(nullptr);
  if (g_view == nullptr) {
    std::fprintf(stderr, "no OpenGL on this display\n");
    return 1;
  }
  g_view->Canvas()->SetMinSize(wxSize(1280, 720));
  g_view->Canvas()->SetSize(wxSize(1280, 720));
  g_view->GetSizer()->Fit(g_view);
  g_view->ShowAgain();
  PumpAll();
  g_view->Canvas()->DrawNow();
  std::fprintf(stderr, "canvas %dx%d, renderer %s\n", g_view->Canvas()->GetClientSize().x,
               g_view->Canvas()->GetClientSize().y,
               reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  g_view->Destroy();
  PumpAll();
  wxEntryCleanup();
  return 0;
}
