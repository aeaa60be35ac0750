#ifndef RANVELT_APP_RANVELTAPP_H
#define RANVELT_APP_RANVELTAPP_H

#include <wx/app.h>

// The application: creates, shows and raises the main window.
class RanveltApp : public wxApp {
 public:
  ~RanveltApp() override = default;
  bool OnInit() override;
};

wxDECLARE_APP(RanveltApp);

#endif
