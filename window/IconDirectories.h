#ifndef RANVELT_WINDOW_ICONDIRECTORIES_H
#define RANVELT_WINDOW_ICONDIRECTORIES_H

#include <string>
#include <vector>

// Where the main window looks for laserIcon.png, in that order: the
// installation's icon directory (the build setting RANVELT_ICON_DIR), then
// the source tree, for a program started from its build tree. Defined in
// IconDirectories.cpp, a link-time seam: a test may link its own.
std::vector<std::string> IconDirectories();

#endif
