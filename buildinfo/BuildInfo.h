#ifndef RANVELT_BUILDINFO_H
#define RANVELT_BUILDINFO_H

#include <wx/string.h>

enum wxbuildinfoformat { short_f = 0, long_f = 1 };

// The toolkit version the program was built against ("wxWidgets 3.2.2");
// long_f adds the platform and the character set
// ("wxWidgets 3.2.2-Linux-Unicode build"). The About box shows long_f.
wxString wxbuildinfo(wxbuildinfoformat format);

#endif
