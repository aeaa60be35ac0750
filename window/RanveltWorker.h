#ifndef RANVELT_WINDOW_RANVELTWORKER_H
#define RANVELT_WINDOW_RANVELTWORKER_H

// The main window's side of the worker: the View and Scan menus, a worker's
// start and Stop, its progress in the status bar and the 3D view.

// Steps of a sweep (servo values 219 down to 24 in steps of 5).
constexpr int kStepsPerSweep = 40;
// The status bar changes at most this often, ms.
constexpr int kStatusEveryMs = 250;

#endif
