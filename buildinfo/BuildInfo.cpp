/*
 * Appends tags that the preprocessor picks at compile time to the headers' version string.
 */
#include "BuildInfo.h"

#include <wx/version.h>

wxString wxbuildinfo(wxbuildinfoformat format) {
  wxString wxbuild(wxVERSION_STRING);
  // A platform matching no branch gets only the character set.
  if (format == long_f) {
#if defined(__WXMSW__)
    wxbuild << wxT("-Windows");
#elif defined(__WXMAC__)
    wxbuild << wxT("-Mac");
#elif defined(__UNIX__)
    wxbuild << wxT("-Linux");
#endif
#if wxUSE_UNICODE
    wxbuild << wxT("-Unicode build");
#else
    wxbuild << wxT("-ANSI build");
#endif
  }
  return wxbuild;
}
