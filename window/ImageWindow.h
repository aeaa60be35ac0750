#ifndef RANVELT_WINDOW_IMAGEWINDOW_H
#define RANVELT_WINDOW_IMAGEWINDOW_H

// Named image windows: small top-level frames, each showing its own copy of
// an image and sized to it. Main (window) thread only.

#include <string>

#include <opencv2/core.hpp>

// Opens the window `name` if it is not open yet (empty until shown).
void NamedImageWindow(const std::string& name);
// Shows a copy of `image` (8-bit, one or three channels, BGR) in `name`,
// opening the window if needed.
void ShowImage(const std::string& name, const cv::Mat& image);
// Closes the window `name`, if open.
void DestroyImageWindow(const std::string& name);
bool IsImageWindowOpen(const std::string& name);
// The image `name` shows (empty when none), for tests.
cv::Mat ShownImage(const std::string& name);

#endif
