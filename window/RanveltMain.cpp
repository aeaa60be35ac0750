#include "RanveltMain.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/numdlg.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/sizer.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

#include "BuildInfo.h"
#include "BoardHint.h"
#include "BoundedLog.h"
#include "CalibrationCheck.h"
#include "CalibrationPlot.h"
#include "CalibrationTable.h"
#include "Cameras.h"
#include "FileAccess.h"
#include "IconDirectories.h"
#include "ImageWindow.h"
#include "ScanThread.h"
#include "SetConfig.h"
#include "SetHorz.h"
#include "SweepEvent.h"
#include "RanveltWorker.h"

const long RanveltFrame::ID_TEXTCTRL1 = wxNewId();
const long RanveltFrame::ID_BUTTON2 = wxNewId();
const long RanveltFrame::ID_SPINCTRL1 = wxNewId();
const long RanveltFrame::ID_BUTTON1 = wxNewId();
const long RanveltFrame::ID_BUTTON4 = wxNewId();
const long RanveltFrame::ID_BUTTON3 = wxNewId();
const long RanveltFrame::ID_PANEL1 = wxNewId();
const long RanveltFrame::idMenuQuit = wxNewId();
const long RanveltFrame::idMenuAbout = wxNewId();
const long RanveltFrame::ID_STATUSBAR1 = wxNewId();
const long RanveltFrame::idMenuSaveScan = wxNewId();
const long RanveltFrame::idMenuCheckCalibration = wxNewId();
const long RanveltFrame::idMenuCameraIntrinsics = wxNewId();
const long RanveltFrame::idMenuStop = wxNewId();
const long RanveltFrame::idMenu3DView = wxNewId();
const long RanveltFrame::idMenuCameraPreview = wxNewId();
const long RanveltFrame::idMenuNewTable = wxNewId();
const long RanveltFrame::idMenuExportMesh = wxNewId();
const long RanveltFrame::idMenuModelAdd = wxNewId();
const long RanveltFrame::idMenuModelExport = wxNewId();
const long RanveltFrame::idMenuModelClear = wxNewId();

// The worker's events, from any thread id. The table refers to the event
// type variables themselves, which are set during static initialisation.
wxBEGIN_EVENT_TABLE(RanveltFrame, wxFrame)
  EVT_COMMAND(wxID_ANY, IMAGE_UPDATE_EVENT, RanveltFrame::UpdateImage)
  EVT_COMMAND(wxID_ANY, DISPLAY_TEXT_EVENT, RanveltFrame::DisplayText)
  EVT_COMMAND(wxID_ANY, WAIT_FOR_LASER_EVENT, RanveltFrame::WaitForLaser)
  EVT_COMMAND(wxID_ANY, CALIBRATE_EVENT, RanveltFrame::CalibrateEvent)
  EVT_COMMAND(wxID_ANY, CALIBRATE_MOVE_OBJECT_EVENT, RanveltFrame::MoveCalibrateObject)
wxEND_EVENT_TABLE()

namespace {

// laserIcon.png from the installation's icon directory or, for a program
// started from its build tree, from the source tree. The first readable file
// is used; without one the window has no icon.
wxString IconPath() {
  for (const std::string& dir : IconDirectories()) {
    const wxString path = wxFileName(wxString::FromUTF8(dir), wxT("laserIcon.png")).GetFullPath();
    if (wxFileName::IsFileReadable(path)) return path;
  }
  return wxString();
}

#ifdef __WXGTK__
// Moves a modal dialog that GTK has just shown, and its input grab, to a
// window group of the dialog's own. GTK passes no window manager's close on
// to the windows that a grab covers; the frame is disabled instead while
// the dialog is open.
void KeepGrabToItself(GtkWidget* dialog) {
  const bool grabbed = gtk_widget_has_grab(dialog);
  if (grabbed) gtk_grab_remove(dialog);
  GtkWindowGroup* group = gtk_window_group_new();
  gtk_window_group_add_window(group, GTK_WINDOW(dialog));
  g_object_unref(group);  // the dialog holds it
  if (grabbed) gtk_grab_add(dialog);
}
#endif

}  // namespace

RanveltFrame::RanveltFrame(wxWindow* parent, wxWindowID id)
    : calibrateDistance(0),
      statMax(0),
      statMin(-1),
      averageSum(0),
      averageNum(0),
      cam(nullptr) {
  Create(parent, id, _("Ranvelt"), wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE,
         wxT("id"));
  SetClientSize(wxSize(652, 302));

  const wxString iconPath = IconPath();
  if (!iconPath.empty()) {
    wxImage image(iconPath, wxBITMAP_TYPE_ANY, -1);
    if (image.IsOk()) {
      wxIcon FrameIcon;
      FrameIcon.CopyFromBitmap(wxBitmap(image, -1));
      SetIcon(FrameIcon);
    }
  }

  Panel1 = new wxPanel(this, ID_PANEL1, wxPoint(120, 232), wxDefaultSize, wxTAB_TRAVERSAL,
                       wxT("ID_PANEL1"));
  wxBoxSizer* BoxSizer2 = new wxBoxSizer(wxVERTICAL);
  txtLog = new wxTextCtrl(Panel1, ID_TEXTCTRL1, wxEmptyString, wxDefaultPosition,
                          wxSize(390, 154), wxTE_MULTILINE | wxTE_READONLY | wxTE_WORDWRAP,
                          wxDefaultValidator, wxT("ID_TEXTCTRL1"));
  txtLog->SetMinSize(wxSize(390, 154));
  // wxEXPAND: the log fills the column (alignment flags would be ignored).
  BoxSizer2->Add(txtLog, 1, wxALL | wxEXPAND, 5);
  wxBoxSizer* BoxSizer1 = new wxBoxSizer(wxHORIZONTAL);
  const int rowFlags = wxALL | wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL;
  butSetConfig = new wxButton(Panel1, ID_BUTTON2, _("Configure Laser"), wxDefaultPosition,
                              wxDefaultSize, 0, wxDefaultValidator, wxT("ID_BUTTON2"));
  BoxSizer1->Add(butSetConfig, 1, rowFlags, 5);
  // Its own best size: a GTK 3 spin button needs more than 95 x 29 px
  // (about 116 x 34) and is cut off below that.
  spinLaser = new wxSpinCtrl(Panel1, ID_SPINCTRL1, wxT("0"), wxDefaultPosition, wxDefaultSize,
                             0, 50, 150, 0, wxT("ID_SPINCTRL1"));
  spinLaser->SetValue(wxT("0"));
  spinLaser->Disable();
  BoxSizer1->Add(spinLaser, 1, rowFlags, 5);
  butGo = new wxButton(Panel1, ID_BUTTON1, _("Move Laser"), wxDefaultPosition, wxDefaultSize, 0,
                       wxDefaultValidator, wxT("ID_BUTTON1"));
  butGo->Disable();
  BoxSizer1->Add(butGo, 1, rowFlags, 5);
  butCalibrate = new wxButton(Panel1, ID_BUTTON4, _("Calibrate"), wxDefaultPosition,
                              wxDefaultSize, 0, wxDefaultValidator, wxT("ID_BUTTON4"));
  butCalibrate->Disable();
  BoxSizer1->Add(butCalibrate, 1, rowFlags, 5);
  butCapture = new wxButton(Panel1, ID_BUTTON3, _("Start Scan"), wxDefaultPosition,
                            wxDefaultSize, 0, wxDefaultValidator, wxT("ID_BUTTON3"));
  butCapture->Disable();
  BoxSizer1->Add(butCapture, 1, rowFlags, 5);
  BoxSizer2->Add(BoxSizer1, 0, rowFlags, 5);
  Panel1->SetSizer(BoxSizer2);
  BoxSizer2->Fit(Panel1);
  BoxSizer2->SetSizeHints(Panel1);

  wxMenuBar* MenuBar1 = new wxMenuBar();
  wxMenu* Menu1 = new wxMenu();
  // Enabled once a scan sweep has completed.
  Menu1->Append(new wxMenuItem(Menu1, idMenuSaveScan, _("Save Scan...\tCtrl+S"),
                               _("Save the last complete scan sweep"), wxITEM_NORMAL));
  Menu1->Enable(idMenuSaveScan, false);
  Menu1->Append(new wxMenuItem(Menu1, idMenuExportMesh, _("Export Mesh...\tCtrl+Shift+S"),
                               _("Export the last complete scan sweep's mesh as PLY, STL and OBJ"),
                               wxITEM_NORMAL));
  Menu1->Enable(idMenuExportMesh, false);
  Menu1->Append(new wxMenuItem(Menu1, idMenuQuit, _("Quit\tAlt-F4"), _("Quit the application"),
                               wxITEM_NORMAL));
  MenuBar1->Append(Menu1, _("&File"));
  AppendWorkerMenus(MenuBar1);
  // Between File (and View, Scan) and Help.
  wxMenu* calibrationMenu = new wxMenu();
  calibrationMenu->Append(new wxMenuItem(calibrationMenu, idMenuCheckCalibration,
                                         _("Check Calibration\tCtrl+K"),
                                         _("Check calibration.dat and plot it"), wxITEM_NORMAL));
  calibrationMenu->Append(new wxMenuItem(calibrationMenu, idMenuCameraIntrinsics,
                                         _("Camera Intrinsics...\tCtrl+I"),
                                         _("Measure the camera with a printed checkerboard and save camera.yml"),
                                         wxITEM_NORMAL));
  calibrationMenu->Append(new wxMenuItem(calibrationMenu, idMenuNewTable, _("New Table...\tCtrl+N"),
                                         _("Keep calibration.dat aside under a dated name; the next Calibrate starts afresh"),
                                         wxITEM_NORMAL));
  MenuBar1->Append(calibrationMenu, _("Calibration"));
  AppendModelMenu(MenuBar1);
  wxMenu* Menu2 = new wxMenu();
  Menu2->Append(new wxMenuItem(Menu2, idMenuAbout, _("About\tF1"),
                               _("Show info about this application"), wxITEM_NORMAL));
  MenuBar1->Append(Menu2, _("Help"));
  SetMenuBar(MenuBar1);

  StatusBar1 = new wxStatusBar(this, ID_STATUSBAR1, 0, wxT("ID_STATUSBAR1"));
  const int widths[1] = {-1};
  const int styles[1] = {wxSB_NORMAL};
  StatusBar1->SetFieldsCount(1, widths);
  StatusBar1->SetStatusStyles(1, styles);
  SetStatusBar(StatusBar1);
  // The menu bar and the status bar take their height out of the client
  // area once attached: the client area is set again to its size.
  SetClientSize(wxSize(652, 302));

  Bind(wxEVT_COMMAND_BUTTON_CLICKED, &RanveltFrame::OnButSetConfigClick, this, ID_BUTTON2);
  Bind(wxEVT_COMMAND_BUTTON_CLICKED, &RanveltFrame::OnButGoClick, this, ID_BUTTON1);
  Bind(wxEVT_COMMAND_BUTTON_CLICKED, &RanveltFrame::OnButCalibrateClick, this, ID_BUTTON4);
  Bind(wxEVT_COMMAND_BUTTON_CLICKED, &RanveltFrame::OnButCaptureClick, this, ID_BUTTON3);
  Bind(wxEVT_COMMAND_MENU_SELECTED, &RanveltFrame::OnQuit, this, idMenuQuit);
  Bind(wxEVT_COMMAND_MENU_SELECTED, &RanveltFrame::OnAbout, this, idMenuAbout);
  Bind(wxEVT_CLOSE_WINDOW, &RanveltFrame::OnClose, this);
  Bind(wxEVT_COMMAND_MENU_SELECTED, &RanveltFrame::OnSaveScan, this, idMenuSaveScan);
  Bind(wxEVT_COMMAND_MENU_SELECTED, &RanveltFrame::OnExportMesh, this, idMenuExportMesh);
  Bind(wxEVT_COMMAND_MENU_SELECTED, &RanveltFrame::OnCheckCalibration, this,
       idMenuCheckCalibration);
  Bind(wxEVT_COMMAND_MENU_SELECTED, &RanveltFrame::OnCameraIntrinsics, this,
       idMenuCameraIntrinsics);
  Bind(wxEventTypeTag<wxCommandEvent>(SWEEP_RESULT_EVENT), &RanveltFrame::KeepSweepResult, this);
  Bind(wxEventTypeTag<wxCommandEvent>(STEP_DONE_EVENT), &RanveltFrame::StepDone, this);
  Bind(wxEventTypeTag<wxCommandEvent>(WORKER_ENDED_EVENT), &RanveltFrame::WorkerEnded, this);
  Bind(wxEVT_COMMAND_MENU_SELECTED, &RanveltFrame::OnNewTable, this, idMenuNewTable);
  Bind(wxEVT_COMMAND_MENU_SELECTED, &RanveltFrame::OnStop, this, idMenuStop);
  Bind(wxEVT_COMMAND_MENU_SELECTED, &RanveltFrame::OnShow3DView, this, idMenu3DView);
  Bind(wxEVT_COMMAND_MENU_SELECTED, &RanveltFrame::OnCameraPreview, this, idMenuCameraPreview);
  statusTimer.SetOwner(this);
  Bind(wxEVT_TIMER, &RanveltFrame::OnStatusTimer, this);
  // While a menu is open the status bar shows its help texts.
  Bind(wxEVT_MENU_OPEN, [this](wxMenuEvent& event) {
    menuOpen = true;
    event.Skip();
  });
  Bind(wxEVT_MENU_CLOSE, [this](wxMenuEvent& event) {
    menuOpen = false;
    event.Skip();
  });
  statusTimer.Start(kStatusEveryMs);
  HandleWindowManagerClose();
  CloseOnSignals();
  if (wxTheApp != nullptr) wxTheApp->Bind(wxEVT_CHAR_HOOK, &RanveltFrame::ForwardShortcut, this);

  // The image windows open beside this window.
  SetImageWindowAnchor(this);
  NamedImageWindow("Output1",
                   _("A scan shows nothing here: its depth image is in Output2, its points in "
                     "View > 3D View."));
  NamedImageWindow("Output2", _("The depth image of the running scan shows here (white is near, "
                                "black far)."));
  SetWorkerStatus(_("Idle"), true);

  statMax = 0;
  statMin = -1;
  averageSum = 0;
  averageNum = 0;
}

RanveltFrame::~RanveltFrame() {
  StopClosingOnSignals();
  if (wxTheApp != nullptr) wxTheApp->Unbind(wxEVT_CHAR_HOOK, &RanveltFrame::ForwardShortcut, this);
  // Normally done by the close handler already; also when the frame is
  // deleted without being closed.
  EndModelWork();
  ReleaseIntrinsicsCamera();
  if (cam != nullptr) {
    cam->ShutdownWorker();
    delete cam;
    cam = nullptr;
  }
}

void RanveltFrame::OnClose(wxCloseEvent&) {
  closing = true;
  ReleaseIntrinsicsCamera();
  // Once this returns the worker has ended and posts nothing more.
  if (cam != nullptr) cam->ShutdownWorker();
  EndModelWork();
  // Worker events still queued are dropped with their payloads (the
  // application is told too: DeletePendingEvents() leaves the frame on its
  // list of handlers with pending events).
  DeletePendingEvents();
  if (wxTheApp != nullptr) wxTheApp->RemovePendingEventHandler(this);
  if (modalDepth > 0) {
    // The handler that opened the dialog finishes and destroys the frame.
    destroyAfterDialog = true;
    if (openDialog != nullptr && openDialog->IsModal()) openDialog->EndModal(wxID_CANCEL);
    return;
  }
  Destroy();
}

void RanveltFrame::HandleWindowManagerClose() {
#ifdef __WXGTK__
  // The toolkit's handler of the window manager's close ("delete-event",
  // connected with the frame as its data) ignores it while any modal dialog
  // is open. Ours also closes while a dialog of ours is open.
  GtkWidget* widget = GetHandle();
  const guint blocked = g_signal_handlers_block_matched(
      widget, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
      g_signal_lookup("delete-event", GTK_TYPE_WIDGET), 0, nullptr, nullptr,
      static_cast<wxTopLevelWindow*>(this));
  if (blocked == 0) return;  // a toolkit that connects it otherwise: its way stays
  gboolean (*onDelete)(GtkWidget*, GdkEvent*, gpointer) = [](GtkWidget*, GdkEvent*,
                                                             gpointer data) -> gboolean {
    RanveltFrame* frame = static_cast<RanveltFrame*>(data);
    // Not while a dialog that cannot be ended from here is open (none of
    // ours is), as the toolkit does.
    if (frame->modalDepth == 0 || frame->openDialog != nullptr) frame->Close();
    return TRUE;  // the close handler destroys the frame, not GTK
  };
  g_signal_connect(widget, "delete-event", G_CALLBACK(onDelete), this);
#endif
}

int RanveltFrame::ShowOurModal(wxDialog& dialog) {
#ifdef __WXGTK__
  // Once GTK has shown the dialog, its grab moves to a group of its own:
  // some dialogs make their window only then (the generic message box), and
  // some join the frame's group as they are shown (the file chooser).
  const guint show = g_signal_lookup("show", GTK_TYPE_WIDGET);
  const gulong hook = g_signal_add_emission_hook(
      show, 0,
      [](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
        auto* widget = static_cast<GtkWidget*>(g_value_get_object(&params[0]));
        if (widget == static_cast<wxDialog*>(data)->GetHandle()) KeepGrabToItself(widget);
        return TRUE;
      },
      &dialog, nullptr);
#endif
  const bool frameWasEnabled = IsEnabled();
#ifdef __WXGTK__
  // The frame's control with the keyboard focus loses it when disabled; it
  // gets it back (the frame need not be the active window meanwhile).
  GtkWidget* focused = gtk_window_get_focus(GTK_WINDOW(GetHandle()));
  if (focused != nullptr) g_object_ref(focused);
#endif
  Disable();
  // Alt+F4 stays the program's Quit, which the disabled frame cannot take.
  dialog.Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& key) {
    if (key.GetKeyCode() == WXK_F4 && key.GetModifiers() == wxMOD_ALT) {
      Close();
      return;
    }
    key.Skip();
  });
  wxDialog* outer = openDialog;
  openDialog = &dialog;
  ++modalDepth;
  const int answer = dialog.ShowModal();
  --modalDepth;
  openDialog = outer;
  if (frameWasEnabled) Enable();
#ifdef __WXGTK__
  g_signal_remove_emission_hook(show, hook);
  if (focused != nullptr) {
    if (!closing && gtk_widget_get_toplevel(focused) == GetHandle()) gtk_widget_grab_focus(focused);
    g_object_unref(focused);
  }
#endif
  return answer;
}

void RanveltFrame::DestroyIfClosed() {
  if (destroyAfterDialog && modalDepth == 0) {
    destroyAfterDialog = false;
    Destroy();
  }
}

void RanveltFrame::Log(const wxString& text) { AppendToBoundedLog(txtLog, text); }

bool RanveltFrame::AppendToFile(const char* name, const wxString& text) {
  FileCheck before;
  const int fd = OpenRegularFile(name, O_WRONLY | O_APPEND | O_CREAT, -1, before);
  if (fd < 0) return false;
  const wxScopedCharBuffer utf8 = text.utf8_str();
  size_t done = 0;
  // A full disk, a file size limit, an I/O error: a part of the text would
  // break the file's last line, so it is taken back.
  const bool written = WriteAll(fd, utf8.data(), utf8.length(), &done) == 0;
  if (!written && done > 0) CutBack(fd, before.size);
  const bool closed = close(fd) == 0;
  return written && closed;
}

void RanveltFrame::OnQuit(wxCommandEvent&) { Close(false); }

void RanveltFrame::OnAbout(wxCommandEvent&) {
  wxString msg = wxbuildinfo(long_f);
  // The generic message box, as for the laser prompt: closing the frame
  // ends it, which it cannot do with the native one.
  wxGenericMessageDialog box(nullptr, msg, _("Welcome to..."),
                             wxOK | wxCENTRE | wxICON_INFORMATION, wxPoint(-1, -1));
  ShowOurModal(box);
  DestroyIfClosed();
}

void RanveltFrame::OnButGoClick(wxCommandEvent&) {
  Log(wxT("\nMoving laser..."));
  // The control keeps its value within 50..150; below the range counts as 50.
  const int num = std::clamp(spinLaser->GetValue(), 50, 150);
  const int res = SetHorz(num);
  switch (res) {
    case 0: Log(wxT(" success.")); break;
    case -1: Log(wxT(" no matching device found.")); break;
    case -2: Log(wxT(" unable to send request.")); break;
    case -3: Log(wxT(" invalid offset.")); break;
    case -4: Log(wxT(" unable to open device.")); break;
    default: break;
  }
}

void RanveltFrame::OnButSetConfigClick(wxCommandEvent&) {
  Log(wxT("\nConfiguring... "));
  const int res = SetConfig();
  switch (res) {
    case 0:
      Log(wxT(" success."));
      spinLaser->Enable();
      butGo->Enable();
      butCapture->Enable();
      butCalibrate->Enable();
      break;
    case -1:
      Log(wxT(" no matching device found."));
      Log(wxString::FromUTF8(MissingBoardHint()));
      break;
    case -2: Log(wxT(" unable to send SET_CONFIGURATION standard request.")); break;
    case -4: Log(wxT(" unable to open device.")); break;
    default: break;
  }
}

void RanveltFrame::OnButCaptureClick(wxCommandEvent&) {
  LogTableFlags();
  if (cam == nullptr) cam = new Cameras(txtLog, this);
  const bool running = cam->WorkerRunning();
  // A scan, also after a calibration that was stopped.
  if (!running) cam->SetCalibrate(false);
  cam->Play();
  if (running) {
    SayNothingStarted();
  } else if (cam->WorkerRunning()) {
    WorkerStarted();
  }
}

void RanveltFrame::OnButCalibrateClick(wxCommandEvent&) {
  const wxString statusBefore = statusWanted;
  SetWorkerStatus(_("Waiting for the first distance: Ctrl+T stops calibrating"), true);
  calibrateDistance = GetCalibrateDistance(100);
  if (closing) {
    DestroyIfClosed();
    return;
  }
  if (stopFromDialog) {
    // A press by mistake: nothing starts (a worker that runs is stopped).
    stopFromDialog = false;
    if (cam != nullptr && cam->WorkerRunning()) {
      StopRunningWorker();
    } else {
      Log(_("\nCalibration not started."));
      SetWorkerStatus(statusBefore, true);
    }
    return;
  }
  SetWorkerStatus(statusBefore, true);
  calString = wxString::Format(wxT("%d>"), calibrateDistance);
  calString2.clear();
  calString2SweepStart = 0;
  calibrationSamples = 0;
  calibrationStepsDone = false;
  calibrationLineWritten = false;
  if (cam == nullptr) cam = new Cameras(txtLog, this);
  const bool running = cam->WorkerRunning();
  if (!running) LogAddingTo();
  cam->SetCalibrate(true);
  cam->Play();
  if (running) {
    SayNothingStarted();
  } else if (cam->WorkerRunning()) {
    WorkerStarted();
  }
}

void RanveltFrame::UpdateImage(wxCommandEvent& event) {
  auto* update = dynamic_cast<WorkerEvent*>(&event);
  if (update == nullptr || closing) return;
  const std::string name(event.GetString().mb_str(wxConvLibc));
  // The window keeps its own copy; the event's copy goes with the event.
  ShowImage(name, cv::Mat(update->GetImage()));
}

void RanveltFrame::DisplayText(wxCommandEvent& event) {
  auto* text = dynamic_cast<WorkerEvent*>(&event);
  if (text == nullptr || closing) return;
  if (!event.GetString().empty()) Log(event.GetString());
  if (!text->GetNumber()) return;
  const double num = *text->GetNumber();
  if (num == -2) {
    progressSweepEnded = true;
    LogSweepSummary();
  }
  if (num > 0) {
    if (num > statMax) statMax = num;
    if (statMin > num || statMin == -1) statMin = num;
    averageSum += num;
    averageNum += 1;
  }
}

void RanveltFrame::LogSweepSummary() {
  wxString summary = wxT("\n-----------\nSummary --");
  if (averageNum == 0) {
    // No step gave a distance (the laser off, nothing in range): there is
    // no maximum, minimum or average to give.
    summary << _("\nNo step of this sweep gave a distance.");
  } else {
    summary << wxT("\nMax: ") << wxString::Format(wxT("%g"), statMax) << wxT("\nMin: ")
            << wxString::Format(wxT("%g"), statMin) << wxT("\nAverage: ")
            << wxString::Format(wxT("%g"), averageSum / static_cast<double>(averageNum));
  }
  Log(summary);
  statMax = 0;
  statMin = -1;
  averageSum = 0;
  averageNum = 0;
}

void RanveltFrame::WaitForLaser(wxCommandEvent& event) {
  auto* prompt = dynamic_cast<WorkerEvent*>(&event);
  if (prompt == nullptr || closing) return;
  std::shared_ptr<PromptAck> ack = prompt->GetAck();
  // The toolkit's generic message box (a dialog the close handler can end)
  // with the texts and style of wxMessageBox, which adds the information
  // icon to a box with only an OK button.
  wxGenericMessageDialog box(nullptr, event.GetString(), wxMessageBoxCaptionStr,
                             wxOK | wxCENTRE | wxICON_INFORMATION, wxPoint(-1, -1));
  ShowOurModal(box);
  if (closing) {
    DestroyIfClosed();
    return;
  }
  if (ack && !ack->Acknowledge()) Log(wxT("\nDon't own mutex."));
}

void RanveltFrame::CalibrateEvent(wxCommandEvent& event) {
  if (closing) return;
  const int xPos = event.GetInt();
  const long laserPos = event.GetExtraLong();
  calString << wxString::Format(wxT("%ld,%d|"), laserPos, xPos);
  ++calibrationSamples;
  calString2 << wxString::Format(wxT("\narray(%d,%ld) = %d;"), calibrateDistance, laserPos, xPos);
}

void RanveltFrame::MoveCalibrateObject(wxCommandEvent& event) {
  auto* prompt = dynamic_cast<WorkerEvent*>(&event);
  if (prompt == nullptr || closing) return;
  std::shared_ptr<PromptAck> ack = prompt->GetAck();

  // The sweep's line, on disk before the distance dialog opens.
  calibrationStepsDone = true;
  if (!calibrationLineWritten) WriteCalibrationLine();
  // A Stop is handling what its worker posted before it: the sweep is kept
  // (the listing follows there), and nothing is asked.
  if (stoppingWorker) return;

  SetWorkerStatus(_("Waiting for the next distance: Ctrl+T stops calibrating"), true);
  ShowFlaggedSweep();
  const int nextDistance = GetCalibrateDistance(calibrateDistance);
  flaggedSweep.clear();
  ShowFlaggedSweep();
  if (stopFromDialog && !closing) {
    stopFromDialog = false;
    StopRunningWorker();
    return;
  }
  calibrateDistance = nextDistance;
  calString = wxString::Format(wxT("\n%d>"), calibrateDistance);
  WriteCalibrationListing();
  calibrationStepsDone = false;
  calibrationLineWritten = false;
  if (closing) {
    // The worker was abandoned: there is nothing to release.
    DestroyIfClosed();
    return;
  }
  SetWorkerStatus(wxString::Format(_("Calibrating at %d cm: step %d of %d"), calibrateDistance, 0,
                                   kStepsPerSweep),
                  true);
  calString2SweepStart = calString2.length();
  if (ack && !ack->Acknowledge()) Log(wxT("\nDon't own mutex."));
}

void RanveltFrame::WriteCalibrationLine() {
  // A line of its own after what the file holds (earlier runs, a sweep
  // dropped), and no empty line.
  wxString line = calString;
  if (line.StartsWith(wxT("\n"))) line.Remove(0, 1);
  if (CalibrationTextEndsWithoutLineBreak("calibration.dat")) line.Prepend(wxT("\n"));
  const bool newTable = !CheckPath("calibration.dat", -1).Ok() || !CheckPath(kLensRecordFile, -1).Ok();
  if (!AppendToFile("calibration.dat", line)) {
    Log(wxT("\nFailed to write calibration.dat."));
  } else {
    // A new table (or one without a record) records the lens it is made
    // with; a scan says when the lens in force differs.
    const LensRecord lens = cam != nullptr ? cam->WorkerLens() : LensRecord{};
    if (newTable && !lens.camera.empty()) WriteLensRecord(kLensRecordFile, lens);
    LogSweepCheck(calibrateDistance);
  }
  calibrationSamples = 0;
  calibrationLineWritten = true;
}

void RanveltFrame::WriteCalibrationListing() {
  if (!AppendToFile("calibrationMat.dat", calString2)) {
    Log(wxT("\nFailed to write calibrationMat.dat."));
  }
}

int RanveltFrame::GetCalibrateDistance(int lastDistance) {
  for (;;) {
    wxNumberEntryDialog dialog(
        this, _("Please enter the distance to the calibration object in centimetres."),
        _("Distance to object (cm):"), _("Ranvelt Calibration"), lastDistance, 1, 10000,
        wxDefaultPosition);
    // Scan > Stop's shortcut, which the disabled frame cannot take.
    dialog.Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& key) {
      if (key.GetKeyCode() == 'T' && key.GetModifiers() == wxMOD_CONTROL) {
        StopFromDistanceDialog();
        return;
      }
      key.Skip();
    });
    distanceDialog = &dialog;
    // The flagged sweep, beside the dialog once it shows.
    wxWeakRef<wxDialog> shown(&dialog);
    CallAfter([this, shown] {
      if (shown && shown->IsShown()) PlaceFlaggedSweepBeside(shown.get());
    });
    const int answer = ShowOurModal(dialog);
    distanceDialog = nullptr;
    if (answer == wxID_OK && !stopFromDialog) return static_cast<int>(dialog.GetValue());
    // Cancel asks again, unless the window is closing or calibrating stops.
    if (closing || stopFromDialog) return lastDistance;
  }
}

void RanveltFrame::StopFromDistanceDialog() {
  stopFromDialog = true;
  if (distanceDialog != nullptr && distanceDialog->IsModal()) distanceDialog->EndModal(wxID_CANCEL);
}

void RanveltFrame::LogSweepCheck(int distance) {
  if (calibrationSamples == 0) {
    Log(wxString::Format(wxT("\nCalibration check: the sweep at %d cm found no stripe."), distance));
    return;
  }
  CalibrationCheck check;
  std::string reason;
  if (!CheckCalibrationFile("calibration.dat", check, &reason)) {
    Log(wxT("\nCalibration check: the table cannot be read.") + wxString::FromUTF8(reason));
    return;
  }
  for (const std::string& line : check.SweepReport(distance)) Log(wxString::FromUTF8(line));
  if (calibrationPlot) calibrationPlot->SetCheck(check, "calibration.dat");
  // A flag on the sweep just made (the last sweep typed as its distance).
  int sweep = -1;
  for (size_t j = 0; j < check.sweeps.size(); ++j) {
    if (check.sweeps[j].distance == distance) sweep = static_cast<int>(j);
  }
  flaggedSweep.clear();
  for (const CalFlag& flag : check.flags) {
    if (sweep >= 0 && flag.sweep == sweep) {
      flaggedSweep = wxString::FromUTF8(flag.text);
      flaggedDistance = distance;
      break;
    }
  }
}

void RanveltFrame::LogTableFlags() {
  CalibrationCheck check;
  if (!CheckCalibrationFile("calibration.dat", check, nullptr) || check.flags.empty()) return;
  wxString first = wxString::FromUTF8(check.flags.front().text);
  if (first.EndsWith(wxT("."))) first.RemoveLast();
  Log(wxString::Format(
      wxT("\nThe calibration table has %zu flag%s (%s): Calibration > Check Calibration shows them."),
      check.flags.size(), check.flags.size() == 1 ? "" : "s", first));
}

void RanveltFrame::OnCheckCalibration(wxCommandEvent&) {
  CalibrationCheck check;
  std::string reason;
  if (!CheckCalibrationFile("calibration.dat", check, &reason)) {
    Log(wxT("\nCalibration check: the table cannot be read.") + wxString::FromUTF8(reason));
    return;
  }
  for (const std::string& line : check.Report()) Log(wxString::FromUTF8(line));
  if (calibrationPlot) {
    calibrationPlot->SetCheck(check, "calibration.dat");
  } else if (CalibrationPlotFrame::PlotterAvailable()) {
    calibrationPlot = new CalibrationPlotFrame(this, check, "calibration.dat");
    // On the screen, clear of the rig's controls where there is room; where
    // the person moves it, it stays.
    PlaceClearOfControls(calibrationPlot);
  } else {
    Log(wxT("\nThe plot needs PLplot's wxWidgets driver (Debian: plplot-driver-wxwidgets)."));
    return;
  }
  calibrationPlot->Show();
  calibrationPlot->Raise();
}
