#ifndef RANVELT_CAMERA_OPENCAMERA_H
#define RANVELT_CAMERA_OPENCAMERA_H

#include <memory>
#include <string>

#include "FrameSource.h"

// Opens the program's camera; null when it cannot be opened. Chosen at link
// time: the real program links camera index 0 of cv::VideoCapture, the
// virtual rig's program links the rig's camera, tests link their own.
std::unique_ptr<FrameSource> OpenCamera();
// One line saying what to check after OpenCamera() returned null; empty when
// there is nothing more to say. Chosen with OpenCamera().
std::string CameraOpenHint();

#endif
