/*
 * Checks both formats against text rebuilt from the toolkit's numeric version macros.
 */
#include "BuildInfo.h"

#include <gtest/gtest.h>
#include <wx/version.h>

TEST(BuildInfo, ShortIsTheToolkitVersionAndLongAddsPlatformAndCharset) {
  const wxString version = wxString::Format(wxT("wxWidgets %d.%d.%d"), wxMAJOR_VERSION,
                                            wxMINOR_VERSION, wxRELEASE_NUMBER);
  EXPECT_EQ(wxbuildinfo(short_f), version);
  // This fixed suffix holds only for a non-Mac Unix build with Unicode on.
  EXPECT_EQ(wxbuildinfo(long_f), version + wxT("-Linux-Unicode build"));
}
