#include "ScanThread.h"

// The worker event types, created at static initialisation in this order.
const wxEventType IMAGE_UPDATE_EVENT = wxNewEventType();
const wxEventType DISPLAY_TEXT_EVENT = wxNewEventType();
const wxEventType WAIT_FOR_LASER_EVENT = wxNewEventType();
const wxEventType CALIBRATE_EVENT = wxNewEventType();
const wxEventType CALIBRATE_MOVE_OBJECT_EVENT = wxNewEventType();
