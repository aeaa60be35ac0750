#ifndef RANVELT_WINDOW_RANVELTPROGRESS_H
#define RANVELT_WINDOW_RANVELTPROGRESS_H

// What the main window shows of the worker's progress, and Stop.

// Steps of a sweep (servo values 219 down to 24 in steps of 5).
constexpr int kStepsPerSweep = 40;
// The status bar changes at most this often, ms.
constexpr int kStatusEveryMs = 250;

#endif
