/*
 * Tests the prompt acknowledgement alone and across threads, then the worker events on their way
 * through a window's queue. Recorder plays the window: it copies what each event carries and
 * acknowledges prompts, which lets the posting worker go on. Weak pointers to the acknowledgement
 * show when the last event holding it has been freed. Delivery needs the test's own thread to pump
 * events while the worker runs.
 */
#include "WorkerEvents.h"

#include <gtest/gtest.h>
#include <wx/thread.h>

#include <atomic>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include "GuiTest.h"
#include "ScanThread.h"

namespace {

// ---- PromptAck ------------------------------------------------------------

TEST(PromptAck, AcknowledgedBeforeTheWaitLetsTheWaitReturnAtOnce) {
  PromptAck ack;
  EXPECT_TRUE(ack.Acknowledge());
  EXPECT_TRUE(ack.WaitUntilAcknowledged());
  EXPECT_FALSE(ack.IsAbandoned());
}

TEST(PromptAck, SecondAcknowledgementReturnsFalse) {
  PromptAck ack;
  EXPECT_TRUE(ack.Acknowledge());
  EXPECT_FALSE(ack.Acknowledge());
  EXPECT_TRUE(ack.WaitUntilAcknowledged());
}

TEST(PromptAck, AbandonedWaitReturnsWithoutAcknowledgement) {
  PromptAck ack;
  ack.Abandon();
  // The abandoned flag stays set, so this wait returns at once. It must come before the
  // acknowledgement below, since the return value is the acknowledged flag.
  EXPECT_FALSE(ack.WaitUntilAcknowledged());
  EXPECT_TRUE(ack.IsAbandoned());
  // The window may still answer a prompt it was showing.
  EXPECT_TRUE(ack.Acknowledge());
}

enum class Release { kAcknowledge, kAbandon };

std::string ReleaseName(const testing::TestParamInfo<Release>& param) {
  return param.param == Release::kAcknowledge ? "Acknowledged" : "Abandoned";
}

class PromptAckAcrossThreads : public testing::TestWithParam<Release> {};

// The worker waits while the window thread releases it at a random moment:
// before the wait, while the worker is entering it, or during it. Every
// round must end (no lost wake-up), with the result that matches the
// release, and exactly one of two acknowledgements may succeed.
TEST_P(PromptAckAcrossThreads, EveryWaitEndsWhateverTheOrder) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> spin(0, 2000);
  for (int round = 0; round < 500; ++round) {
    auto ack = std::make_shared<PromptAck>();
    std::atomic<bool> started{false};
    // Starts as the opposite of the expected outcome, so a wait whose result never arrived would
    // fail the check.
    bool result = !(GetParam() == Release::kAcknowledge);
    std::thread worker([ack, &started, &result] {
      started = true;
      result = ack->WaitUntilAcknowledged();
    });
    while (!started) std::this_thread::yield();
    // The volatile counter keeps the compiler from removing the empty loop.
    for (volatile int i = spin(random); i > 0; i = i - 1) {
    }
    if (GetParam() == Release::kAcknowledge) {
      std::atomic<int> successes{0};
      // Two threads race to acknowledge the same prompt. Both are finished before the sum is
      // checked, and it must be 1 whichever came first.
      std::thread second([ack, &successes] { successes += ack->Acknowledge() ? 1 : 0; });
      successes += ack->Acknowledge() ? 1 : 0;
      second.join();
      worker.join();
      EXPECT_EQ(successes, 1);
      EXPECT_TRUE(result);
    } else {
      ack->Abandon();
      // The join must precede the check: result is a plain bool written by the worker.
      worker.join();
      EXPECT_FALSE(result);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Release, PromptAckAcrossThreads,
                         testing::Values(Release::kAcknowledge, Release::kAbandon),
                         ReleaseName);

// ---- Events ---------------------------------------------------------------

TEST(WorkerEvents, TypesAreTakenInTheirOrder) {
  const wxEventType types[] = {IMAGE_UPDATE_EVENT, DISPLAY_TEXT_EVENT, WAIT_FOR_LASER_EVENT,
                               CALIBRATE_EVENT, CALIBRATE_MOVE_OBJECT_EVENT};
  // wxNewEventType hands out increasing numbers, so strictly rising values show the order in which
  // the types were initialised.
  for (size_t i = 1; i < std::size(types); ++i) EXPECT_GT(types[i], types[i - 1]) << i;
}

// What one handled event carried.
struct Received {
  wxEventType type;
  int id;
  wxString text;
  cv::Mat image;
  std::optional<double> number;
  int column;
  long laserPos;
};

// Stands in for the main window: records every worker event in the order
// handled, and answers prompts.
class Recorder : public wxEvtHandler {
 public:
  Recorder() {
    for (wxEventType type : {IMAGE_UPDATE_EVENT, DISPLAY_TEXT_EVENT, WAIT_FOR_LASER_EVENT,
                             CALIBRATE_EVENT, CALIBRATE_MOVE_OBJECT_EVENT}) {
      // The types are plain wxEventType values, so the tag supplies the event class that Bind
      // needs to accept the handler.
      Bind(wxEventTypeTag<wxCommandEvent>(type), &Recorder::OnEvent, this);
    }
  }

  std::vector<Received> received;

 private:
  void OnEvent(wxCommandEvent& event) {
    // The cast holds because the tests post these five types only as WorkerEvent objects.
    auto& worker = static_cast<WorkerEvent&>(event);
    // The queue deletes the event after handling, so the record takes its own pixels.
    received.push_back({event.GetEventType(), event.GetId(), event.GetString(),
                        worker.GetImage().clone(), worker.GetNumber(), event.GetInt(),
                        event.GetExtraLong()});
    // Acknowledged after recording, so the prompt is already in the list before the worker can
    // post its next line.
    if (worker.GetAck()) worker.GetAck()->Acknowledge();
  }
};

// Thread identifiers can be wider than an event's int id. The test compares values narrowed in the
// same way.
int CurrentThreadEventId() { return static_cast<int>(wxThread::GetCurrentId()); }

TEST(WorkerEvents, PostedFromAWorkerThreadArriveInOrderWithTheirPayloads) {
  Recorder window;
  int workerId = 0;
  // A weak pointer watches the acknowledgement without keeping it alive.
  std::weak_ptr<PromptAck> promptSeen;
  std::atomic<bool> done{false};

  std::thread worker([&] {
    workerId = CurrentThreadEventId();
    cv::Mat depth(4, 6, CV_8UC1, cv::Scalar(10));
    for (int step = 0; step < 3; ++step) {
      auto* sample = new WorkerEvent(CALIBRATE_EVENT, workerId);
      // The three samples carry columns 400, 401, 402 and laser positions 219, 214, 209, so a
      // swapped or repeated event shows.
      sample->SetInt(400 + step);
      sample->SetExtraLong(219 - 5 * step);
      wxQueueEvent(&window, sample);
      PostText(&window, workerId, wxString::Format(wxT("\nstep %d"), step), 50.0 + step);
      depth.setTo(cv::Scalar(10 + step));
      PostImage(&window, workerId, depth, wxT("Output2"));
      // Painted further after posting: the event keeps what was posted.
      depth.setTo(cv::Scalar(255));
    }
    depth.release();
    auto ack = std::make_shared<PromptAck>();
    promptSeen = ack;
    PostPrompt(&window, workerId, CALIBRATE_MOVE_OBJECT_EVENT,
               wxT("\nWaiting for user to move calibration object..."), ack);
    ack->WaitUntilAcknowledged();
    PostText(&window, workerId, wxT(" done."));
    PostText(&window, workerId, wxT(""), -2);
    done = true;
  });

  // Three steps of three events, the prompt and two closing lines make 12. Joining before pumping
  // would hang, as the worker waits for the prompt to be handled.
  ASSERT_TRUE(PumpUntil([&] { return done && window.received.size() == 12; }));
  worker.join();
  // Handles whatever is still queued, so a surplus event would break the count below.
  PumpEvents();

  const auto& got = window.received;
  ASSERT_EQ(got.size(), 12u);
  for (int step = 0; step < 3; ++step) {
    // Step 1 occupies entries 3, 4 and 5; the prompt follows the last step at entry 9.
    const Received& sample = got[3 * step];
    EXPECT_EQ(sample.type, CALIBRATE_EVENT);
    EXPECT_EQ(sample.column, 400 + step);
    EXPECT_EQ(sample.laserPos, 219 - 5 * step);
    const Received& text = got[3 * step + 1];
    EXPECT_EQ(text.type, DISPLAY_TEXT_EVENT);
    EXPECT_EQ(text.text, wxString::Format(wxT("\nstep %d"), step));
    ASSERT_TRUE(text.number.has_value());
    EXPECT_EQ(*text.number, 50.0 + step);
    const Received& image = got[3 * step + 2];
    EXPECT_EQ(image.type, IMAGE_UPDATE_EVENT);
    EXPECT_EQ(image.text, wxT("Output2"));
    ASSERT_EQ(image.image.size(), cv::Size(6, 4));
    // Counts pixels that differ from the posted value. An image sharing the worker's buffer could
    // show 255 or a later step's value.
    EXPECT_EQ(cv::countNonZero(image.image != 10 + step), 0) << "step " << step;
  }
  EXPECT_EQ(got[9].type, CALIBRATE_MOVE_OBJECT_EVENT);
  EXPECT_EQ(got[9].text, wxT("\nWaiting for user to move calibration object..."));
  EXPECT_EQ(got[10].text, wxT(" done."));
  // A line without a number stays distinct from one carrying -2.
  EXPECT_FALSE(got[10].number.has_value());
  EXPECT_EQ(got[11].text, wxT(""));
  EXPECT_EQ(got[11].number, std::optional<double>(-2));
  for (const Received& r : got) EXPECT_EQ(r.id, workerId);
  // Both references to the prompt's acknowledgement are gone.
  EXPECT_TRUE(promptSeen.expired());
}

TEST(WorkerEvents, EventsStillQueuedWhenTheWindowGoesAreFreed) {
  // Declared outside the block so that it outlives the window and can be checked after its
  // destruction.
  std::weak_ptr<PromptAck> prompt;
  {
    Recorder window;
    std::thread worker([&] {
      PostImage(&window, 1, cv::Mat(480, 640, CV_8UC3, cv::Scalar(1, 2, 3)), wxT("Output2"));
      PostText(&window, 1, wxT("\nline"), 12.5);
      auto ack = std::make_shared<PromptAck>();
      prompt = ack;
      PostPrompt(&window, 1, WAIT_FOR_LASER_EVENT, wxT("\nPlease turn the laser on."), ack);
    });
    // Nothing pumps events here, so all three are still queued. The worker's own share ended with
    // its lambda, leaving the queued prompt to keep the acknowledgement alive.
    worker.join();
    EXPECT_FALSE(prompt.expired());
  }
  // The handler's queue freed the image, the number and its share of the
  // prompt (the leak check of the sanitizer build sees the rest).
  EXPECT_TRUE(prompt.expired());
}

TEST(WorkerEvents, CloneIsADeepCopy) {
  WorkerEvent event(IMAGE_UPDATE_EVENT, 7);
  event.SetString(wxT("Output2"));
  event.SetImage(cv::Mat(2, 2, CV_8UC1, cv::Scalar(5)));
  event.SetNumber(3.5);
  auto ack = std::make_shared<PromptAck>();
  event.SetAck(ack);
  std::unique_ptr<wxEvent> copy(event.Clone());
  auto& clone = static_cast<WorkerEvent&>(*copy);
  EXPECT_EQ(clone.GetEventType(), IMAGE_UPDATE_EVENT);
  EXPECT_EQ(clone.GetId(), 7);
  EXPECT_EQ(clone.GetString(), wxT("Output2"));
  // Equal text at different addresses: the clone has its own character buffer, and likewise its
  // own pixels.
  EXPECT_NE(clone.GetString().wx_str(), event.GetString().wx_str());
  EXPECT_NE(clone.GetImage().data, event.GetImage().data);
  EXPECT_EQ(cv::countNonZero(clone.GetImage() != 5), 0);
  EXPECT_EQ(clone.GetNumber(), std::optional<double>(3.5));
  // The acknowledgement is the exception to the deep copy: both events point to the same one, so
  // answering either releases the same waiter.
  EXPECT_EQ(clone.GetAck(), ack);
}

}  // namespace
