/*
 * Gives the user a window to work the virtual rig by hand: scene, calibration object, laser, servo
 * board, lens, checkerboard and turntable. The constructor fills the controls from the rig's
 * present state and then binds them, and from then on each handler reads the controls and writes
 * the result to the shared VirtualRig. The one value that flows back is the servo position, polled
 * by a timer. Scene list and turntable both end in SetScene, so their handlers keep the
 * turntable's check box in step with the scene in use. The free functions and the dialog hook at
 * the end place the window and bring it back after it was hidden.
 */
#include "RigWindow.h"

#include "ImageWindow.h"

#include <algorithm>
#include <cmath>

#include <gtk/gtk.h>
#include <wx/display.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/numdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

namespace {

// Ends of the position gauge. Its range is their difference, 220 - 20 = 200, so position 120
// stands at 100, the middle. The upper end is also the position from which the laser counts as
// parked.
constexpr int kMinServo = 20;
constexpr int kMaxServo = 220;
// Time between two polls of the servo position; a move shorter than this may be shown only by
// where it ends.
constexpr int kRefreshMs = 100;

}  // namespace

// Builds the controls from what the rig holds now, so opening the window mostly leaves the rig as
// it is. The handlers read many controls at once, so the bindings come after all controls exist.
RigWindow::RigWindow(VirtualRig& rigToShow, const wxPoint& position)
    : wxFrame(nullptr, wxID_ANY, _("Virtual rig"), position, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX), wxT("VirtualRig")),
      rig(rigToShow),
      scenes(ScenePresets()),
      poses(CheckerboardPoses()),
      refresh(this) {
  auto* panel = new wxPanel(this, wxID_ANY);
  auto* column = new wxBoxSizer(wxVERTICAL);
  // The scene's list on a row of its own, under its label: the window stays
  // narrow enough to sit beside the others.
  auto* sceneLabel = new wxStaticText(panel, wxID_ANY, _("Scene:"));
  sceneChoice = new wxChoice(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0,
                             wxDefaultValidator, wxT("scene"));
  const std::string current = rig.GetScene().name;
  for (size_t i = 0; i < scenes.size(); ++i) {
    sceneChoice->Append(wxString::FromUTF8(scenes[i].name.c_str()));
    if (scenes[i].name == current) sceneChoice->SetSelection(static_cast<int>(i));
  }
  // A rig whose scene is not in the list gets the first preset, so that list and rig agree. This
  // has to come before the turntable's controls are filled, as they read the scene again.
  if (sceneChoice->GetSelection() == wxNOT_FOUND && !scenes.empty()) {
    sceneChoice->SetSelection(0);
    rig.SetScene(scenes[0]);
  }
  // Wide enough for every scene's name, and the arrow beside it.
  int widest = 0;
  for (unsigned i = 0; i < sceneChoice->GetCount(); ++i) {
    widest = std::max(widest, sceneChoice->GetTextExtent(sceneChoice->GetString(i)).x);
  }
  // The 60 pixels are added to the longest name: a name 200 pixels wide gives a minimum width of
  // 260. The height of -1 leaves that side to the toolkit.
  sceneChoice->SetMinSize(wxSize(widest + 60, -1));
  auto* grid = new wxFlexGridSizer(2, wxSize(8, 8));

  objectInPlace = new wxCheckBox(panel, wxID_ANY, _("Calibration object at"), wxDefaultPosition,
                                 wxDefaultSize, 0, wxDefaultValidator, wxT("object"));
  grid->Add(objectInPlace, 0, wxALIGN_CENTER_VERTICAL);
  auto* distanceRow = new wxBoxSizer(wxHORIZONTAL);
  const std::optional<double> object = rig.CalibrationObject();
  // Without an object in place the control offers 100 cm, and nothing is put before the camera
  // until the user acts. A distance held by the rig is cut to whole centimetres for display: 82.7
  // shows as 82.
  objectDistance = new wxSpinCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                  wxDefaultSize, wxSP_ARROW_KEYS, 30, 300,
                                  object ? static_cast<int>(*object) : 100, wxT("distance"));
  objectInPlace->SetValue(object.has_value());
  distanceRow->Add(objectDistance, 0, wxALIGN_CENTER_VERTICAL);
  distanceRow->Add(new wxStaticText(panel, wxID_ANY, _("cm")), 0,
                   wxLEFT | wxALIGN_CENTER_VERTICAL, 4);
  grid->Add(distanceRow, 0);

  laserOn = new wxCheckBox(panel, wxID_ANY, _("Laser switched on"), wxDefaultPosition,
                           wxDefaultSize, 0, wxDefaultValidator, wxT("laser"));
  laserOn->SetValue(rig.LaserOn());
  boardPlugged = new wxCheckBox(panel, wxID_ANY, _("Servo board plugged in"), wxDefaultPosition,
                                wxDefaultSize, 0, wxDefaultValidator, wxT("board"));
  boardPlugged->SetValue(rig.Board().Attached());

  lensDistorts = new wxCheckBox(panel, wxID_ANY, _("Lens distortion"), wxDefaultPosition,
                                wxDefaultSize, 0, wxDefaultValidator, wxT("lens"));
  lensDistorts->SetValue(rig.Lens().Distorts());

  // The printed checkerboard: held up or not, a preset pose, and where it
  // stands and how it is turned.
  auto* boardBox = new wxStaticBoxSizer(wxVERTICAL, panel, _("Checkerboard (9 x 6 inner corners, 25 mm)"));
  wxWindow* boxWindow = boardBox->GetStaticBox();
  checkerboardUp = new wxCheckBox(boxWindow, wxID_ANY, _("Held up before the camera"), wxDefaultPosition,
                                  wxDefaultSize, 0, wxDefaultValidator, wxT("checkerboard"));
  const std::optional<Checkerboard> held = rig.GetCheckerboard();
  checkerboardUp->SetValue(held.has_value());
  // The sliders start from the board held up now, else from the first preset, else from a default
  // board when there are no presets.
  const Checkerboard start = held ? *held : (poses.empty() ? Checkerboard() : poses[0]);
  poseChoice = new wxChoice(boxWindow, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0,
                            wxDefaultValidator, wxT("pose"));
  for (size_t i = 0; i < poses.size(); ++i) poseChoice->Append(wxString::Format(_("Pose %d"), static_cast<int>(i + 1)));
  // A board already held may stand in any pose, so no preset is marked. Otherwise the first one is
  // selected, and ticking the check box then holds up exactly that pose.
  poseChoice->SetSelection(held ? wxNOT_FOUND : 0);
  // Two sliders a row, each under a label that shows its value.
  auto* sliders = new wxFlexGridSizer(2, wxSize(10, 0));
  sliders->AddGrowableCol(0);
  sliders->AddGrowableCol(1);
  // Makes one labelled slider; the label is a format with one %d for the value. Its handler and
  // its entry in sliderLabels outlive the constructor, so the inner function copies the two
  // control pointers and the label instead of referring to them.
  const auto addSlider = [&](const wxString& label, const char* name, int value, int low, int high) {
    auto* cell = new wxBoxSizer(wxVERTICAL);
    auto* text = new wxStaticText(boxWindow, wxID_ANY, wxEmptyString);
    auto* slider = new wxSlider(boxWindow, wxID_ANY, value, low, high, wxDefaultPosition, wxSize(150, -1),
                                wxSL_HORIZONTAL, wxDefaultValidator, name);
    cell->Add(text, 0);
    cell->Add(slider, 0, wxEXPAND);
    sliders->Add(cell, 1, wxEXPAND | wxBOTTOM, 4);
    const auto show = [text, slider, label] { text->SetLabel(wxString::Format(label, slider->GetValue())); };
    show();
    // Kept for OnBoardPose: setting a slider from code sends no slider event, so the labels have
    // to be refreshed by hand there.
    sliderLabels.push_back(show);
    slider->Bind(wxEVT_SLIDER, [this, show](wxCommandEvent& event) {
      show();
      OnCheckerboard(event);
    });
    return slider;
  };
  // Rounds to the nearest whole number, halves away from zero: 12.5 gives 13 and -12.5 gives -13.
  const auto rounded = [](double v) { return static_cast<int>(std::lround(v)); };
  // The grid fills row by row, so the order of these calls sets the layout: position on the left,
  // angle on the right.
  boardX = addSlider(_("Across: %d cm"), "boardX", rounded(start.centre[0]), -40, 40);
  boardYaw = addSlider(_("Turn: %d deg"), "yaw", rounded(start.yawDeg), -60, 60);
  boardY = addSlider(_("Down: %d cm"), "boardY", rounded(start.centre[1]), -30, 30);
  boardPitch = addSlider(_("Tilt: %d deg"), "pitch", rounded(start.pitchDeg), -60, 60);
  boardZ = addSlider(_("Distance: %d cm"), "boardZ", rounded(start.centre[2]), 30, 150);
  boardRoll = addSlider(_("Roll: %d deg"), "roll", rounded(start.rollDeg), -180, 180);
  auto* poseRow = new wxBoxSizer(wxHORIZONTAL);
  poseRow->Add(checkerboardUp, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
  poseRow->Add(poseChoice, 1, wxALIGN_CENTER_VERTICAL);
  boardBox->Add(poseRow, 0, wxALL | wxEXPAND, 4);
  boardBox->Add(sliders, 0, wxALL | wxEXPAND, 4);

  // The turntable, in place of the scene while an object stands on it.
  auto* turntableBox = new wxStaticBoxSizer(wxVERTICAL, panel, _("Turntable"));
  wxWindow* tableWindow = turntableBox->GetStaticBox();
  const std::optional<Turntable> table = rig.GetScene().turntable;
  turntableOn = new wxCheckBox(tableWindow, wxID_ANY, _("Object on the turntable:"), wxDefaultPosition,
                               wxDefaultSize, 0, wxDefaultValidator, wxT("turntable"));
  turntableOn->SetValue(table.has_value());
  turntableObject = new wxChoice(tableWindow, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0,
                                 wxDefaultValidator, wxT("turntableObject"));
  turntableObject->Append(_("Box (24 x 16 x 30 cm)"));
  turntableObject->Append(_("Can (16 cm across, 28 cm high)"));
  turntableObject->Append(_("Box and can"));
  // The list index doubles as the TurntableObject value, here and in OnTurntable. The order of the
  // entries above must therefore follow the enum's.
  turntableObject->SetSelection(table ? static_cast<int>(table->object) : 0);
  // The range stops one step of the single decimal short of 360, which would be the same angle as
  // 0, and the arrows wrap round between the ends.
  turntableAngle = new wxSpinCtrlDouble(tableWindow, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                        wxDefaultSize, wxSP_ARROW_KEYS | wxSP_WRAP, 0, 359.9,
                                        table ? table->angleDeg : 0, 1, wxT("turntableAngle"));
  turntableAngle->SetDigits(1);
  auto* objectRow = new wxBoxSizer(wxHORIZONTAL);
  objectRow->Add(turntableOn, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
  objectRow->Add(turntableObject, 1, wxALIGN_CENTER_VERTICAL);
  auto* angleRow = new wxBoxSizer(wxHORIZONTAL);
  angleRow->Add(new wxStaticText(tableWindow, wxID_ANY, _("Turned by")), 0,
                wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
  angleRow->Add(turntableAngle, 0, wxALIGN_CENTER_VERTICAL);
  angleRow->Add(new wxStaticText(tableWindow, wxID_ANY, _("degrees")), 0,
                wxALIGN_CENTER_VERTICAL | wxLEFT, 4);
  turntableBox->Add(objectRow, 0, wxALL | wxEXPAND, 4);
  turntableBox->Add(angleRow, 0, wxALL, 4);

  laserText = new wxStaticText(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                               0, wxT("position"));
  laserGauge = new wxGauge(panel, wxID_ANY, kMaxServo - kMinServo, wxDefaultPosition,
                           wxSize(-1, 12), wxGA_HORIZONTAL | wxGA_SMOOTH, wxDefaultValidator,
                           wxT("gauge"));

  column->Add(sceneLabel, 0, wxLEFT | wxRIGHT | wxTOP, 10);
  column->Add(sceneChoice, 0, wxLEFT | wxRIGHT | wxTOP | wxEXPAND, 10);
  column->Add(grid, 0, wxALL | wxEXPAND, 10);
  column->Add(laserOn, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);
  column->Add(boardPlugged, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);

  column->Add(laserText, 0, wxLEFT | wxRIGHT, 10);
  column->Add(laserGauge, 0, wxALL | wxEXPAND, 10);
  // The checkerboard and the lens, for the camera's intrinsics, beside the
  // rest: the window stays as low as it was.
  auto* intrinsicsColumn = new wxBoxSizer(wxVERTICAL);
  intrinsicsColumn->Add(boardBox, 0, wxTOP | wxRIGHT | wxEXPAND, 10);
  intrinsicsColumn->Add(lensDistorts, 0, wxTOP | wxRIGHT, 10);
  intrinsicsColumn->Add(turntableBox, 0, wxTOP | wxRIGHT | wxBOTTOM | wxEXPAND, 10);
  auto* columns = new wxBoxSizer(wxHORIZONTAL);
  columns->Add(column, 0);
  columns->Add(intrinsicsColumn, 0);
  panel->SetSizer(columns);
  // The sizer belongs to the panel, but the hints go to the frame: it is fitted to the two columns
  // and can't be made smaller. Controls added after this would not be counted.
  columns->SetSizeHints(this);

  sceneChoice->Bind(wxEVT_CHOICE, &RigWindow::OnScene, this);
  objectInPlace->Bind(wxEVT_CHECKBOX, &RigWindow::OnCalibrationObject, this);
  objectDistance->Bind(wxEVT_SPINCTRL, &RigWindow::OnCalibrationObject, this);
  laserOn->Bind(wxEVT_CHECKBOX, &RigWindow::OnLaserSwitch, this);
  boardPlugged->Bind(wxEVT_CHECKBOX, &RigWindow::OnBoardPlugged, this);
  lensDistorts->Bind(wxEVT_CHECKBOX, &RigWindow::OnLens, this);
  checkerboardUp->Bind(wxEVT_CHECKBOX, &RigWindow::OnCheckerboard, this);
  poseChoice->Bind(wxEVT_CHOICE, &RigWindow::OnBoardPose, this);
  turntableOn->Bind(wxEVT_CHECKBOX, &RigWindow::OnTurntable, this);
  turntableObject->Bind(wxEVT_CHOICE, &RigWindow::OnTurntable, this);
  turntableAngle->Bind(wxEVT_SPINCTRLDOUBLE, &RigWindow::OnTurntable, this);
  Bind(wxEVT_CLOSE_WINDOW, &RigWindow::OnClose, this);
  // The timer was made with this frame as its owner, so its ticks arrive here as the frame's own
  // events.
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { ShowLaserPosition(); });
  // Fills in text and gauge at once instead of leaving them empty until the first tick.
  ShowLaserPosition();
  refresh.Start(kRefreshMs);

  // A modal dialog's grab holds for the windows of its own group only.
  GtkWindowGroup* group = gtk_window_group_new();
  // In a group of its own this window still takes input while a modal dialog of another window is
  // open, so the rig can be changed while a prompt waits.
  gtk_window_group_add_window(group, GTK_WINDOW(GetHandle()));
  g_object_unref(group);  // the window keeps it
}

// Ticks must end before the base class destroys the child controls, since ShowLaserPosition writes
// to them.
RigWindow::~RigWindow() { refresh.Stop(); }

// Polls the board and shows its position. Parked is tested first, so a laser that is both parked
// and switched off reads as parked.
void RigWindow::ShowLaserPosition() {
  const int position = rig.Board().Position();
  wxString text = wxString::Format(_("Laser position: %d"), position);
  if (position >= kMaxServo) text << wxT(" ") << _("(parked, off the scene)");
  else if (!rig.LaserOn()) text << wxT(" ") << _("(switched off)");
  // Called on every tick, so the label is set only when its text has changed, which spares
  // needless redrawing.
  if (laserText->GetLabel() != text) laserText->SetLabel(text);
  // Shifts the position to the gauge's zero and clamps it to the range: 10 gives 0, 120 gives 100,
  // 220 gives 200.
  laserGauge->SetValue(std::max(0, std::min(kMaxServo - kMinServo, position - kMinServo)));
}

// Undoes the hiding done by OnClose; raising also helps when the window is shown but covered by
// others.
void RigWindow::ShowAgain() {
  Show();
  Raise();
}

// Hides the window instead of destroying it when the close can be refused and ProgramGoesOnWithout
// says so. The controls keep their state and pointers to the window stay valid, so ShowAgain can
// bring it back.
void RigWindow::OnClose(wxCloseEvent& event) {
  if (!event.CanVeto() || !ProgramGoesOnWithout(this)) {
    event.Skip();  // destroyed with the program
    return;
  }
  event.Veto();
  Hide();
}

// Moves a window to the corner of its display's client area, which leaves out desktop panels. A
// window that is on no display yet goes to display 0.
void MoveToTopLeft(wxTopLevelWindow* window) {
  const int display = wxDisplay::GetFromWindow(window);
  const wxPoint corner =
      wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea().GetTopLeft();
  // Straight to GTK: the toolkit skips a move to where it believes the
  // window already is, before the window manager has placed it.
  gtk_window_move(GTK_WINDOW(window->GetHandle()), corner.x, corner.y);
}

// Adds the menu entry that brings a hidden rig window back. A main window without a menu bar is
// left unchanged.
void AddRigMenu(wxFrame* mainWindow, RigWindow* rigWindow) {
  wxMenuBar* bar = mainWindow->GetMenuBar();
  if (bar == nullptr) return;
  auto* menu = new wxMenu();
  const int showRig = wxWindow::NewControlId();
  menu->Append(showRig, _("Show Virtual Rig\tCtrl-R"),
               _("Show the window that stands in for the camera, the scene and the servo board"));
  // Goes in before the last menu: with three menus the index is 2, and with an empty bar it is 0.
  // The bar owns the menu from here on.
  bar->Insert(bar->GetMenuCount() > 0 ? bar->GetMenuCount() - 1 : 0, menu, _("&Rig"));
  // The weak reference turns null when the rig window is destroyed, so the entry then does nothing
  // instead of using a dead pointer.
  wxWeakRef<RigWindow> rig(rigWindow);
  mainWindow->Bind(
      wxEVT_MENU,
      [rig](wxCommandEvent&) {
        if (rig) rig->ShowAgain();
      },
      showRig);
}

// Runs before a modal dialog opens. Number prompts and generic message boxes bring a hidden rig
// window back, as the user may have to change the rig before answering; other dialogs leave it
// hidden.
int RigWindowForPrompts::Enter(wxDialog* dialog) {
  const bool asksForTheRig = dynamic_cast<wxNumberEntryDialog*>(dialog) != nullptr ||
                             dynamic_cast<wxGenericMessageDialog*>(dialog) != nullptr;
  if (asksForTheRig && rigWindow && !rigWindow->IsShown()) rigWindow->Show();
  // This value lets the dialog open as usual; another one would be taken as its answer without
  // showing it.
  return wxID_NONE;
}

// Puts the selected preset on the rig. The event is not read, which lets OnTurntable call this
// with one made on the spot. With nothing selected the rig keeps its scene.
void RigWindow::OnScene(wxCommandEvent&) {
  const int selected = sceneChoice->GetSelection();
  // Choosing a scene takes the object off the turntable.
  turntableOn->SetValue(false);
  if (selected >= 0 && selected < static_cast<int>(scenes.size())) rig.SetScene(scenes[selected]);
}

// Serves the check box, the object list and the angle. Setting the check box from code sends no
// event, so this handler and OnScene don't set each other off.
void RigWindow::OnTurntable(wxCommandEvent& event) {
  // Choosing an object or an angle puts the object on the turntable.
  if (event.GetEventObject() != turntableOn) turntableOn->SetValue(true);
  if (!turntableOn->GetValue()) {
    // Only unticking the box leads here: the preset still selected in the scene list replaces the
    // turntable.
    wxCommandEvent scene(wxEVT_CHOICE);
    OnScene(scene);
    return;
  }
  // An empty selection is -1 and becomes 0, the first object, so the cast gets a valid value.
  const int object = std::max(0, turntableObject->GetSelection());
  rig.SetScene(TurntableScene(static_cast<TurntableObject>(object), turntableAngle->GetValue()));
}

// Serves both the check box and the distance. A new distance entered while the box is unticked is
// kept in the control only and reaches the rig when the box is ticked.
void RigWindow::OnCalibrationObject(wxCommandEvent&) {
  if (objectInPlace->GetValue()) {
    rig.SetCalibrationObject(static_cast<double>(objectDistance->GetValue()));
  } else {
    rig.SetCalibrationObject(std::nullopt);
  }
}

void RigWindow::OnLaserSwitch(wxCommandEvent&) { rig.SetLaserOn(laserOn->GetValue()); }

void RigWindow::OnBoardPlugged(wxCommandEvent&) {
  rig.Board().SetAttached(boardPlugged->GetValue());
}

void RigWindow::OnLens(wxCommandEvent&) {
  // Replaces the whole lens, so ticking the box again gives the Distorting() lens, whatever lens
  // the rig had when the window opened.
  rig.SetLens(lensDistorts->GetValue() ? RigLens::Distorting() : RigLens());
}

// Reads all six sliders into a board, with the centre in centimetres and the angles in degrees.
// The sliders hold whole numbers, so fractions of a preset are lost on this path.
Checkerboard RigWindow::BoardFromSliders() const {
  Checkerboard board;
  board.centre = cv::Vec3d(boardX->GetValue(), boardY->GetValue(), boardZ->GetValue());
  board.yawDeg = boardYaw->GetValue();
  board.pitchDeg = boardPitch->GetValue();
  board.rollDeg = boardRoll->GetValue();
  return board;
}

// Decides which board the rig holds: none when the box is unticked, the preset while one is
// selected, else the sliders' pose.
void RigWindow::OnCheckerboard(wxCommandEvent& event) {
  // A slider moved by hand leaves the preset pose.
  if (event.GetEventType() == wxEVT_SLIDER) poseChoice->SetSelection(wxNOT_FOUND);
  const int pose = poseChoice->GetSelection();
  if (!checkerboardUp->GetValue()) {
    rig.SetCheckerboard(std::nullopt);
  } else if (pose >= 0 && pose < static_cast<int>(poses.size())) {
    // The preset goes to the rig unrounded: a turn of 12.5 degrees shows as 13 on the slider but
    // stays 12.5 on the rig. Moving any slider afterwards switches all six values to the rounded
    // ones.
    rig.SetCheckerboard(poses[static_cast<size_t>(pose)]);
  } else {
    rig.SetCheckerboard(BoardFromSliders());
  }
}

// Copies the preset to the sliders for display, then leaves the update of the rig to
// OnCheckerboard. The event passed on is a choice, not a slider move, so the preset stays selected
// there.
void RigWindow::OnBoardPose(wxCommandEvent& event) {
  const int pose = poseChoice->GetSelection();
  if (pose < 0 || pose >= static_cast<int>(poses.size())) return;
  const Checkerboard& board = poses[static_cast<size_t>(pose)];
  const auto rounded = [](double v) { return static_cast<int>(std::lround(v)); };
  boardX->SetValue(rounded(board.centre[0]));
  boardY->SetValue(rounded(board.centre[1]));
  boardZ->SetValue(rounded(board.centre[2]));
  boardYaw->SetValue(rounded(board.yawDeg));
  boardPitch->SetValue(rounded(board.pitchDeg));
  boardRoll->SetValue(rounded(board.rollDeg));
  for (const auto& show : sliderLabels) show();
  // Choosing a pose holds the board up in it.
  checkerboardUp->SetValue(true);
  OnCheckerboard(event);
}
