// How fast a sweep steps when the camera gives frames as fast as they can
// be made: the worker on the virtual rig, unpaced, in calibration mode (no
// table needed; the prompt is answered as soon as it is posted).
//
// Reported: the time of the 40 steps of one sweep, from the first step's
// servo request to the posting of the 40th step's image, and the counter
// steps_per_s. The parking pauses (3 x 200 ms) and the 100 ms before the
// prompt are fixed waits and are left out.
//
// Also: how soon after the last parking move (220) the sweep's first step
// is asked for (BM_ParkingToFirstStep: the reference frame's grabs and no
// pause), and how soon Abandon, as the window's Stop and close give it,
// ends the worker in a parking pause and mid-sweep (BM_AbandonEndsTheWorker).
// Needs a display (xvfb-run -a).

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>

#include "ScanThread.h"
#include "VirtualCamera.h"
#include "VirtualRig.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes the worker's events without a native window: answers each prompt at
// once and notes when each sweep's last step image was posted.
class SweepClock : public wxFrame {
 public:
  SweepClock() : wxFrame(nullptr, wxID_ANY, "sweep clock") {}

  void QueueEvent(wxEvent* event) override {
    auto* worker = static_cast<WorkerEvent*>(event);
    std::lock_guard<std::mutex> lock(mutex_);
    if (worker->GetEventType() == IMAGE_UPDATE_EVENT) {
      lastImage_ = Clock::now();
    } else if (worker->GetEventType() == CALIBRATE_MOVE_OBJECT_EVENT) {
      worker->GetAck()->Acknowledge();
    } else if (worker->GetEventType() == DISPLAY_TEXT_EVENT && worker->GetNumber() == -2.0) {
      ++sweeps_;
      sweepEnd_ = lastImage_;
      changed_.notify_all();
    }
    delete event;
  }

  // Waits for the end of sweep `n` (counting from 1); the time its last
  // step image was posted.
  Clock::time_point WaitForSweep(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return sweeps_ >= n; });
    return sweepEnd_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int sweeps_ = 0;
  Clock::time_point lastImage_;
  Clock::time_point sweepEnd_;
};

// The time the board received the last request for servo value 219.
Clock::time_point FirstStepOf(const VirtualBoard& board) {
  Clock::time_point t{};
  for (const UsbRequest& r : board.Requests()) {
    if (r.request == VirtualBoard::kSetDutyRequest && r.value == 219) t = r.time;
  }
  return t;
}

void BM_SweepSteps(benchmark::State& state) {
  VirtualRig& rig = VirtualRig::Instance();
  rig.Reset();
  rig.SetCalibrationObject(100);
  VirtualCamera camera(rig);
  SweepClock window;
  auto* worker = new ScanThread(&window, &camera);
  if (worker->Create() != wxTHREAD_NO_ERROR) {
    state.SkipWithError("cannot create the worker thread");
    delete worker;
    return;
  }
  worker->SetCalibrate(true);
  worker->Run();

  int sweep = 0;
  double stepSeconds = 0;
  for (auto _ : state) {
    const Clock::time_point end = window.WaitForSweep(++sweep);
    const double seconds = std::chrono::duration<double>(end - FirstStepOf(rig.Board())).count();
    state.SetIterationTime(seconds);
    stepSeconds += seconds;
  }
  worker->Abandon();
  worker->Delete();
  worker->Wait();
  delete worker;

  state.counters["steps_per_s"] = 40.0 * sweep / stepSeconds;
  state.SetItemsProcessed(40 * state.iterations());
}
BENCHMARK(BM_SweepSteps)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// The board's duty requests so far.
size_t DutyRequests(const VirtualBoard& board) {
  size_t n = 0;
  for (const UsbRequest& r : board.Requests()) n += r.request == VirtualBoard::kSetDutyRequest;
  return n;
}

// A calibrating worker on the rig, unpaced; nullptr when it cannot start.
ScanThread* StartWorker(SweepClock& window, VirtualCamera& camera) {
  auto* worker = new ScanThread(&window, &camera);
  if (worker->Create() != wxTHREAD_NO_ERROR) {
    delete worker;
    return nullptr;
  }
  worker->SetCalibrate(true);
  worker->Run();
  return worker;
}

void BM_ParkingToFirstStep(benchmark::State& state) {
  VirtualRig& rig = VirtualRig::Instance();
  for (auto _ : state) {
    rig.Reset();
    rig.SetCalibrationObject(100);
    VirtualCamera camera(rig);
    SweepClock window;
    ScanThread* worker = StartWorker(window, camera);
    if (worker == nullptr) {
      state.SkipWithError("cannot create the worker thread");
      return;
    }
    while (DutyRequests(rig.Board()) < 5) std::this_thread::yield();
    worker->Abandon();
    worker->Delete();
    worker->Wait();
    delete worker;
    Clock::time_point parked{}, stepped{};
    for (const UsbRequest& r : rig.Board().Requests()) {
      if (r.request != VirtualBoard::kSetDutyRequest) continue;
      if (r.value == 220) parked = r.time;
      if (r.value == 219 && stepped == Clock::time_point{}) stepped = r.time;
    }
    state.SetIterationTime(std::chrono::duration<double>(stepped - parked).count());
  }
}
BENCHMARK(BM_ParkingToFirstStep)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Arg 0: in the first parking pause (after the move to 55); 1: mid-sweep
// (after the 20th step's move); 2: the same with a webcam's timing, where
// the next move goes early (after the self-test's 15 moves).
void BM_AbandonEndsTheWorker(benchmark::State& state) {
  VirtualRig& rig = VirtualRig::Instance();
  const size_t after = state.range(0) == 0 ? 1 : state.range(0) == 1 ? 4 + 20 : 15 + 4 + 20;
  for (auto _ : state) {
    rig.Reset();
    if (state.range(0) == 2) rig.SetTiming(RigTiming::Webcam());
    rig.SetCalibrationObject(100);
    VirtualCamera camera(rig);
    SweepClock window;
    ScanThread* worker = StartWorker(window, camera);
    if (worker == nullptr) {
      state.SkipWithError("cannot create the worker thread");
      return;
    }
    while (DutyRequests(rig.Board()) < after) std::this_thread::yield();
    const Clock::time_point asked = Clock::now();
    worker->Abandon();
    worker->Delete();
    worker->Wait();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - asked).count());
    delete worker;
  }
}
BENCHMARK(BM_AbandonEndsTheWorker)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(argc, argv)) {
    fprintf(stderr, "Cannot start the toolkit: is there a display (DISPLAY)?\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  wxEntryCleanup();
  return 0;
}
