/* Requests the emulated servo board answers on its default control pipe.
 * SET_CONFIGURATION is answered by the guest kernel's gadget layer; the
 * firmware sees everything else. */
#ifndef RANVELT_EMULATED_BOARD_PROTOCOL_H
#define RANVELT_EMULATED_BOARD_PROTOCOL_H

#define BOARD_VENDOR_ID 0x6666
#define BOARD_PRODUCT_ID 0x0003

/* The board's own vendor request: 0x40, wValue = servo value, no data. */
#define BOARD_REQ_SET_DUTY 4

/* Test-only requests of the emulated firmware. The real board has none. */
/* 0x40, wValue = one of the modes below, no data. Always answered at once. */
#define BOARD_REQ_SET_MODE 0x50
/* 0xC0, returns the servo values accepted so far, in order, as
 * little-endian 16-bit words (at most BOARD_RECORD_MAX of them). */
#define BOARD_REQ_GET_RECORD 0x51
#define BOARD_RECORD_MAX 32

/* How the firmware treats SET_DUTY until the next SET_MODE. */
#define BOARD_MODE_ACCEPT 0 /* accept and record the value */
#define BOARD_MODE_STALL 1  /* halt the control pipe, record nothing */
#define BOARD_MODE_LATE 2   /* answer after BOARD_LATE_MS, long past the host's 100 ms */
#define BOARD_LATE_MS 1000

#endif
