/*
 * Gives both build-time icon directories, in order of preference.
 */
#include "IconDirectories.h"

std::vector<std::string> IconDirectories() { return {RANVELT_ICON_DIR, RANVELT_BUILD_ICON_DIR}; }
