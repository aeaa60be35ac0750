#ifndef RANVELT_SERVO_SETCONFIG_H
#define RANVELT_SERVO_SETCONFIG_H

// Puts the laser servo board (USB 0x6666:0x0003) into its configuration.
// 0 success, -1 no board, -2 request failed, -4 board found but not opened.
// Failures are also reported on standard output. Safe to call from any
// thread: calls of SetConfig and SetHorz run one at a time.
int SetConfig();

#endif
