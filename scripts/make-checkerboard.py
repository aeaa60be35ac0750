#!/usr/bin/python3
"""The printable checkerboard for Calibration > Camera Intrinsics...

Draws a board of ACROSS x DOWN inner corners (squares one more each way)
with squares of SQUARE_MM millimetres on A4 landscape, at 254
dots per inch (exactly 10 px a millimetre, so every square is a whole number
of pixels), and writes it as a PNG that records that resolution, and as a
PDF of A4 size in which the squares are drawn as exact rectangles. Print either at 100 % ("actual size", no fitting to the
page), then measure a square: it must be SQUARE_MM wide.

    /usr/bin/python3 scripts/make-checkerboard.py [OUT_DIR] [ACROSS DOWN SQUARE_MM]

Needs OpenCV's Python module (python3-opencv) and ImageMagick (for the
PNG's resolution).
"""
import os
import subprocess
import sys

import cv2
import numpy as np

DPI = 254
PX_PER_MM = DPI / 25.4  # 10.0
A4_LANDSCAPE_MM = (297, 210)


def write_pdf(path, across, down, square_mm, label):
    """The same page as a one-page PDF, in points (1/72 inch)."""
    pt = 72 / 25.4
    width, height = (mm * pt for mm in A4_LANDSCAPE_MM)
    side = square_mm * pt
    board_w, board_h = (across + 1) * side, (down + 1) * side
    x0, y0 = (width - board_w) / 2, (height - board_h) / 2  # y0 from the page's bottom
    ops = ["0 g"]
    for r in range(down + 1):
        for c in range(across + 1):
            if (r + c) % 2 == 0:
                # Row r counted from the top, as in the PNG.
                ops.append(f"{x0 + c * side:.3f} {y0 + board_h - (r + 1) * side:.3f} {side:.3f} {side:.3f} re f")
    ops.append(f"0.5 g BT /F1 11 Tf {x0:.3f} {y0 / 3:.3f} Td ({label}) Tj ET")
    content = "\n".join(ops).encode("ascii")
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {width:.3f} {height:.3f}] "
        f"/Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>".encode("ascii"),
        b"<< /Length " + str(len(content)).encode("ascii") + b" >>\nstream\n" + content + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += f"{i} 0 obj\n".encode("ascii") + body + b"\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode("ascii")
    for offset in offsets:
        out += f"{offset:010d} 00000 n \n".encode("ascii")
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode("ascii")
    with open(path, "wb") as f:
        f.write(out)


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else "docs"
    across, down, square_mm = 9, 6, 25.0
    if len(sys.argv) > 4:
        across, down, square_mm = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    square = round(square_mm * PX_PER_MM)
    width, height = (round(mm * PX_PER_MM) for mm in A4_LANDSCAPE_MM)
    board_w, board_h = (across + 1) * square, (down + 1) * square
    # White paper of at least half a square around the board.
    if board_w > width - square or board_h > height - square:
        sys.exit("the board and a margin of half a square do not fit on A4")
    page = np.full((height, width), 255, np.uint8)
    x0, y0 = (width - board_w) // 2, (height - board_h) // 2
    for r in range(down + 1):
        for c in range(across + 1):
            if (r + c) % 2 == 0:
                page[y0 + r * square:y0 + (r + 1) * square, x0 + c * square:x0 + (c + 1) * square] = 0
    label = f"{across} x {down} inner corners, {square_mm:g} mm squares: print at 100 % (actual size)"
    cv2.putText(page, label, (x0, y0 + board_h + (height - y0 - board_h) * 2 // 3), cv2.FONT_HERSHEY_SIMPLEX,
                1.0, 128, 2, cv2.LINE_AA)
    name = os.path.join(out_dir, f"checkerboard-{across}x{down}-{square_mm:g}mm-A4")
    # ImageMagick writes the resolution into the PNG (pHYs) and sizes the
    # PDF's page from it.
    cv2.imwrite(name + ".tmp.png", page)
    subprocess.run(["/usr/bin/convert", name + ".tmp.png", "-units", "PixelsPerInch", "-density", str(DPI),
                    name + ".png"], check=True)
    os.remove(name + ".tmp.png")
    write_pdf(name + ".pdf", across, down, square_mm, label)
    print(name + ".png", name + ".pdf")


if __name__ == "__main__":
    main()
