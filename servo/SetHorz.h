#ifndef RANVELT_SERVO_SETHORZ_H
#define RANVELT_SERVO_SETHORZ_H

// Turns the laser to servo value `horz` (20..220).
// 0 success, -1 no board, -2 request failed, -3 out of range,
// -4 board found but not opened.
// Failures are also reported on standard output. Safe to call from any
// thread: calls of SetConfig and SetHorz run one at a time.
int SetHorz(int horz);

#endif
