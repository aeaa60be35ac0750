#ifndef RANVELT_SCAN_SCANTHREAD_H
#define RANVELT_SCAN_SCANTHREAD_H

// The scan worker and the events it posts to the main window.

#include "WorkerEvents.h"

// IMAGE_UPDATE_EVENT, DISPLAY_TEXT_EVENT and WAIT_FOR_LASER_EVENT come with
// WorkerEvents.h. The two calibration events:
// One calibration sample: int = stripe centre column (px), extra long =
// laser position (servo value).
extern const wxEventType CALIBRATE_EVENT;
// Prompt: a calibration sweep is over and the object is to be moved; carries
// the PromptAck the worker waits on.
extern const wxEventType CALIBRATE_MOVE_OBJECT_EVENT;

#endif
