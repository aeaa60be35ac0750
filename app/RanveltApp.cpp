#include "RanveltApp.h"

#include <wx/image.h>

#include "RanveltMain.h"

// The toolkit's own command-line parser is not run (wxApp::OnInit is not
// called): the program has no options.
bool RanveltApp::OnInit() {
  bool wxsOK = true;
  wxInitAllImageHandlers();
  if (wxsOK) {
    RanveltFrame* Frame = new RanveltFrame(nullptr, wxID_ANY);
    Frame->Show();
    SetTopWindow(Frame);
    Frame->RecoverEarlierSaves();
  }
  return wxsOK;
}
