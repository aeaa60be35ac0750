#ifndef RANVELT_WINDOW_CALIBRATIONPLOT_H
#define RANVELT_WINDOW_CALIBRATIONPLOT_H

// The window that shows a check of the calibration table as a plot: the
// stripe's column against the distance for every laser position, the fit
// of each position drawn through its points, and the flagged points marked.
// A choice above the plot shows all positions at once or one of them.
// Drawn with PLplot's wxWidgets binding.

#include <string>

#include <wx/frame.h>

#include "CalibrationCheck.h"

class wxChoice;
class wxStaticText;

class CalibrationPlotFrame : public wxFrame {
 public:
  // Whether PLplot's wxWidgets driver is installed: PLplot ends the process
  // when it cannot find a driver, so the window is made only with it.
  static bool PlotterAvailable();

  CalibrationPlotFrame(wxWindow* parent, const CalibrationCheck& check, const std::string& path);
  // Shows another check (the table checked again).
  void SetCheck(const CalibrationCheck& check, const std::string& path);
  // Drawn since the last SetCheck (the plot can draw only once its window
  // exists on the screen).
  bool Drawn() const { return drawn_; }

  static constexpr const char* kName = "CalibrationPlot";

 private:
  class Plot;
  void FillChoice();
  void Draw();

  Plot* plot_ = nullptr;
  wxChoice* position_ = nullptr;
  wxStaticText* summary_ = nullptr;
  CalibrationCheck check_;
  std::string path_;
  bool drawn_ = false;
};

#endif
