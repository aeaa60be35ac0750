#ifndef RANVELT_CAMERA_OPENCAMERA_H
#define RANVELT_CAMERA_OPENCAMERA_H

#include <memory>

#include "FrameSource.h"

// Opens the program's camera; null when it cannot be opened. Chosen at link
// time: the real program links camera index 0 of cv::VideoCapture, the
// virtual rig's program links the rig's camera, tests link their own.
std::unique_ptr<FrameSource> OpenCamera();

#endif
