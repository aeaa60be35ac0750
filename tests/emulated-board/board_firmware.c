/* Firmware of the emulated laser servo board.
 *
 * Runs as userspace inside the test guest, behind a configfs gadget
 * (0x6666:0x0003) whose only function is a FunctionFS instance. The guest
 * kernel's gadget layer answers the standard requests (SET_CONFIGURATION
 * among them); this program answers the vendor requests on ep0:
 *   SET_DUTY   accepts the servo value and records it, or stalls, or answers
 *              late, as the current mode says;
 *   SET_MODE   (test only) switches that mode;
 *   GET_RECORD (test only) returns the values accepted so far.
 *
 * Usage: board-firmware FFS_MOUNT_DIR READY_FILE [SERVO_FIFO]
 * Writes the descriptors to FFS_MOUNT_DIR/ep0, creates READY_FILE (the gadget
 * can then be bound to the UDC) and serves ep0 until it fails. Log lines go
 * to standard error. With SERVO_FIFO (an existing FIFO: the servo's side of
 * an emulated rig) every accepted SET_DUTY is also written to it as the line
 * "duty N", which turns that rig's servo. */
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "board_protocol.h"

/* FunctionFS takes little-endian words; the guest is x86-64. */
_Static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian guest expected");

/* One interface without endpoints, of the vendor's own class (0xff): the
 * board is driven through ep0 alone. */
static const struct {
  struct usb_functionfs_descs_head_v2 header;
  __le32 fs_count;
  __le32 hs_count;
  struct usb_interface_descriptor fs_intf;
  struct usb_interface_descriptor hs_intf;
} __attribute__((packed)) descriptors = {
    .header =
        {
            .magic = FUNCTIONFS_DESCRIPTORS_MAGIC_V2,
            .length = sizeof(descriptors),
            /* Without ALL_CTRL_RECIP a vendor request to the device
             * recipient never reaches this function. */
            .flags = FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC |
                             FUNCTIONFS_ALL_CTRL_RECIP,
        },
    .fs_count = 1,
    .hs_count = 1,
    .fs_intf = {.bLength = USB_DT_INTERFACE_SIZE,
                .bDescriptorType = USB_DT_INTERFACE,
                .bNumEndpoints = 0,
                .bInterfaceClass = 0xff},
    .hs_intf = {.bLength = USB_DT_INTERFACE_SIZE,
                .bDescriptorType = USB_DT_INTERFACE,
                .bNumEndpoints = 0,
                .bInterfaceClass = 0xff},
};

static const struct usb_functionfs_strings_head strings = {
    .magic = FUNCTIONFS_STRINGS_MAGIC,
    .length = sizeof(strings),
    .str_count = 0,
    .lang_count = 0,
};

static int mode = BOARD_MODE_ACCEPT;
static int servoFifo = -1;
static uint16_t record[BOARD_RECORD_MAX];
static unsigned recordCount;

static int WriteAll(int fd, const void *data, size_t size) {
  ssize_t n = write(fd, data, size);
  return n == (ssize_t)size ? 0 : -1;
}

/* Status stage of a request without data: a zero-length read on ep0. */
static int Ack(int ep0) { return read(ep0, NULL, 0) == 0 ? 0 : -errno; }

/* A transfer in the wrong direction halts the control pipe. */
static void Stall(int ep0, const struct usb_ctrlrequest *setup) {
  char byte = 0;
  if (setup->bRequestType & USB_DIR_IN)
    (void)read(ep0, &byte, 0);
  else
    (void)write(ep0, &byte, 0);
}

static void SleepMs(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

static void OnSetDuty(int ep0, const struct usb_ctrlrequest *setup, unsigned value) {
  if (mode == BOARD_MODE_STALL) {
    Stall(ep0, setup);
    fprintf(stderr, "board-firmware: SET_DUTY %u stalled\n", value);
    return;
  }
  if (mode == BOARD_MODE_LATE) SleepMs(BOARD_LATE_MS);
  int ret = Ack(ep0);
  if (ret != 0) {
    fprintf(stderr, "board-firmware: SET_DUTY %u not delivered (%d)\n", value, ret);
    return;
  }
  if (recordCount < BOARD_RECORD_MAX) record[recordCount++] = (uint16_t)value;
  if (servoFifo >= 0) {
    char line[32];
    int n = snprintf(line, sizeof line, "duty %u\n", value);
    /* One short write is atomic on a FIFO; a full FIFO drops the line. */
    if (write(servoFifo, line, (size_t)n) != n)
      fprintf(stderr, "board-firmware: SET_DUTY %u not passed to the servo: %s\n", value,
              strerror(errno));
  }
  fprintf(stderr, "board-firmware: SET_DUTY %u accepted%s\n", value,
          mode == BOARD_MODE_LATE ? " late" : "");
}

static void OnSetup(int ep0, const struct usb_ctrlrequest *setup) {
  unsigned value = le16toh(setup->wValue);
  unsigned length = le16toh(setup->wLength);
  uint8_t type = setup->bRequestType;

  if (type == (USB_DIR_OUT | USB_TYPE_VENDOR | USB_RECIP_DEVICE) &&
      setup->bRequest == BOARD_REQ_SET_DUTY && length == 0) {
    OnSetDuty(ep0, setup, value);
  } else if (type == (USB_DIR_OUT | USB_TYPE_VENDOR | USB_RECIP_DEVICE) &&
             setup->bRequest == BOARD_REQ_SET_MODE && length == 0 &&
             value <= BOARD_MODE_LATE) {
    mode = (int)value;
    int ret = Ack(ep0);
    fprintf(stderr, "board-firmware: mode %u (%d)\n", value, ret);
  } else if (type == (USB_DIR_IN | USB_TYPE_VENDOR | USB_RECIP_DEVICE) &&
             setup->bRequest == BOARD_REQ_GET_RECORD) {
    uint8_t data[2 * BOARD_RECORD_MAX];
    for (unsigned i = 0; i < recordCount; ++i) {
      data[2 * i] = (uint8_t)(record[i] & 0xff);
      data[2 * i + 1] = (uint8_t)(record[i] >> 8);
    }
    size_t size = 2 * recordCount;
    if (size > length) size = length;
    ssize_t n = write(ep0, data, size);
    fprintf(stderr, "board-firmware: record of %u sent (%zd)\n", recordCount, n);
  } else {
    Stall(ep0, setup);
    fprintf(stderr, "board-firmware: request %02x/%u stalled\n", type, setup->bRequest);
  }
}

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: %s FFS_MOUNT_DIR READY_FILE [SERVO_FIFO]\n", argv[0]);
    return 2;
  }
  if (argc == 4) {
    /* Non-blocking: a servo that stops reading never holds up ep0. */
    servoFifo = open(argv[3], O_WRONLY | O_NONBLOCK);
    if (servoFifo < 0) {
      fprintf(stderr, "board-firmware: cannot open %s: %s\n", argv[3], strerror(errno));
      return 1;
    }
  }
  char path[512];
  snprintf(path, sizeof path, "%s/ep0", argv[1]);
  int ep0 = open(path, O_RDWR);
  if (ep0 < 0) {
    fprintf(stderr, "board-firmware: cannot open %s: %s\n", path, strerror(errno));
    return 1;
  }
  if (WriteAll(ep0, &descriptors, sizeof descriptors) != 0 ||
      WriteAll(ep0, &strings, sizeof strings) != 0) {
    fprintf(stderr, "board-firmware: descriptors refused: %s\n", strerror(errno));
    return 1;
  }
  int ready = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (ready < 0) {
    fprintf(stderr, "board-firmware: cannot create %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  close(ready);

  for (;;) {
    struct usb_functionfs_event event;
    ssize_t n = read(ep0, &event, sizeof event);
    if (n < 0 && errno == EINTR) continue;
    if (n != (ssize_t)sizeof event) {
      fprintf(stderr, "board-firmware: ep0 read failed (%zd): %s\n", n, strerror(errno));
      return 1;
    }
    if (event.type == FUNCTIONFS_SETUP) OnSetup(ep0, &event.u.setup);
  }
}
