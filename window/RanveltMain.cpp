#include "RanveltMain.h"

#include <wx/filename.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>

#include "BuildInfo.h"
#include "ImageWindow.h"
#include "ScanThread.h"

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
  const wxString dirs[] = {wxT(RANVELT_ICON_DIR), wxT(RANVELT_BUILD_ICON_DIR)};
  for (const wxString& dir : dirs) {
    const wxString path = wxFileName(dir, wxT("laserIcon.png")).GetFullPath();
    if (wxFileName::IsFileReadable(path)) return path;
  }
  return wxString();
}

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
  Menu1->Append(new wxMenuItem(Menu1, idMenuQuit, _("Quit\tAlt-F4"), _("Quit the application"),
                               wxITEM_NORMAL));
  MenuBar1->Append(Menu1, _("&File"));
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

  NamedImageWindow("Output1");
  NamedImageWindow("Output2");

  statMax = 0;
  statMin = -1;
  averageSum = 0;
  averageNum = 0;
}

RanveltFrame::~RanveltFrame() {}

void RanveltFrame::OnQuit(wxCommandEvent&) { Close(false); }

void RanveltFrame::OnAbout(wxCommandEvent&) {
  wxString msg = wxbuildinfo(long_f);
  wxMessageBox(msg, _("Welcome to..."), wxOK | wxCENTRE, nullptr, -1, -1);
}

void RanveltFrame::OnButGoClick(wxCommandEvent&) {}

void RanveltFrame::OnButSetConfigClick(wxCommandEvent&) {}

void RanveltFrame::OnButCaptureClick(wxCommandEvent&) {}

void RanveltFrame::OnButCalibrateClick(wxCommandEvent&) {}

void RanveltFrame::UpdateImage(wxCommandEvent&) {}

void RanveltFrame::DisplayText(wxCommandEvent&) {}

void RanveltFrame::WaitForLaser(wxCommandEvent&) {}

void RanveltFrame::CalibrateEvent(wxCommandEvent&) {}

void RanveltFrame::MoveCalibrateObject(wxCommandEvent&) {}

int RanveltFrame::GetCalibrateDistance(int lastDistance) { return lastDistance; }
