#!/usr/bin/python3
"""The sweep step's image work in Python with NumPy and cv2, as a peer for
the C++ engine benchmark: the same frames (written by
`ranvelt_engine_bench --write_frames=DIR`), the same pipeline (red channels,
saturating difference, 9 x 9 Gaussian with replicated borders, threshold
above 40, binary moments, the text line, the depth painting through a grey
level per column computed with NumPy), checked against the C++ answers, and
timed.

Run with Debian's /usr/bin/python3 (python3-numpy, python3-opencv):

    /usr/bin/python3 python_peer.py DIR [--repeat N] [--json]
"""

import argparse
import json
import os
import statistics
import sys
import time

import cv2
import numpy as np


def parse_table(text):
    """calibration.dat text to {laser position: [(x, distance), ...]}."""
    table = {}
    for line in text.split("\n"):
        dist, _, entries = line.partition(">")
        distance = int(dist)
        while entries:
            angle, _, entries = entries.partition(",")
            x, _, entries = entries.partition("|")
            table.setdefault(int(angle), []).append((int(x), distance))
    return table


def distances(column, xs):
    """The distance of every column in `xs` (an int array): a calibrated
    column's own distance (the first point at it), else interpolated between
    the nearest calibrated columns strictly on each side, else -1."""
    out = np.full(xs.shape, -1.0)
    if not column:
        return out
    points = np.array(column, dtype=np.int64)
    # The first point at each column, columns ascending.
    cols, first = np.unique(points[:, 0], return_index=True)
    dists = points[first, 1]
    at = np.searchsorted(cols, xs)
    inside = at < cols.size
    exact = inside & (cols[np.minimum(at, cols.size - 1)] == xs)
    lo = at - 1
    hi = np.where(exact, at + 1, at)
    ok = ~exact & (lo >= 0) & (hi < cols.size)
    lo, hi = np.clip(lo, 0, cols.size - 1), np.clip(hi, 0, cols.size - 1)
    ok &= (cols[lo] >= 0) & (cols[hi] <= 9999)
    with np.errstate(invalid="ignore", divide="ignore"):  # where not `ok`
        slope = ((dists[hi] - dists[lo]).astype(np.float32) /
                 (cols[hi] - cols[lo]).astype(np.float32)).astype(np.float64)
    value = (dists[lo] + (xs - cols[lo]) * slope).astype(np.float32).astype(np.float64)
    out[ok] = value[ok]
    out[exact] = dists[np.minimum(at, cols.size - 1)][exact]
    return out


def distance_to_color(dist):
    """Grey levels for an array of distances."""
    grey = ((dist - 75).astype(np.float32).astype(np.float64) * -255 / 35 + 255)
    grey = np.where(dist > 110, 0, np.where(dist >= 75, grey, 255))
    return grey.astype(np.uint8)


def find_laser(no_laser, with_laser, scan_output, laser_pos, table):
    h, w = (no_laser.shape[0] // 2) * 2, (no_laser.shape[1] // 2) * 2
    bw_no = no_laser[:h, :w, 2]
    bw_with = with_laser[:h, :w, 2]
    sub = cv2.subtract(bw_with, bw_no)
    sub = cv2.GaussianBlur(sub, (9, 9), 0, borderType=cv2.BORDER_REPLICATE)
    _, sub = cv2.threshold(sub, 40, 255, cv2.THRESH_BINARY)
    m = cv2.moments(sub, True)
    total = int(m["m00"])
    with np.errstate(invalid="ignore", divide="ignore"):
        x_pos = np.float64(m["m10"]) / np.float64(total)
        y_pos = np.float64(m["m01"]) / np.float64(total)
    column = table.get(laser_pos)
    dist = -1.0 if np.isnan(x_pos) else float(distances(column, np.array([int(x_pos)]))[0])
    text = "Center: (%g, %g) Laser: %d -- Distance = %gcm" % (x_pos, y_pos, laser_pos, dist)
    # One grey level per column; a stripe pixel whose column has no distance
    # keeps its value.
    column_dist = distances(column, np.arange(w))
    grey = distance_to_color(column_dist)
    np.copyto(scan_output, np.broadcast_to(grey, (h, w)),
              where=(sub != 0) & (column_dist != -1.0))
    return text, scan_output


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dir")
    parser.add_argument("--repeat", type=int, default=30, help="timed steps per case")
    parser.add_argument("--json", action="store_true", help="print the results as JSON")
    args = parser.parse_args()
    cv2.setNumThreads(1)  # one core, like the C++ engine

    with open(os.path.join(args.dir, "calibration.dat")) as f:
        tables = [parse_table(t) for t in f.read().split("\n#\n")]
    results = []
    ok = True
    with open(os.path.join(args.dir, "expected.txt")) as f:
        cases = [line.rstrip("\n") for line in f if line.strip()]
    widths = []
    for case in cases:
        head, expected_text = case.split("|", 1)
        stripe, w, h, pos = head.split()
        w, h, pos = int(w), int(h), int(pos)
        if w not in widths:
            widths.append(w)
        table = tables[widths.index(w)]
        stem = os.path.join(args.dir, "%s_%dx%d" % (stripe, w, h))
        no_laser = cv2.imread(stem + "_no.png", cv2.IMREAD_UNCHANGED)
        with_laser = cv2.imread(stem + "_with.png", cv2.IMREAD_UNCHANGED)
        expected_out = cv2.imread(stem + "_out.png", cv2.IMREAD_UNCHANGED)
        out = np.zeros((h // 2 * 2, w // 2 * 2), np.uint8)
        text, out = find_laser(no_laser, with_laser, out, pos, table)
        same = text == expected_text and np.array_equal(out, expected_out)
        if not same:
            ok = False
            print("MISMATCH %s %dx%d: %r vs %r" % (stripe, w, h, text, expected_text),
                  file=sys.stderr)
        times = []
        for _ in range(args.repeat):
            out = np.zeros((h // 2 * 2, w // 2 * 2), np.uint8)
            start = time.perf_counter()
            find_laser(no_laser, with_laser, out, pos, table)
            times.append((time.perf_counter() - start) * 1e3)
        results.append({"stripe": stripe, "width": w, "height": h,
                        "median_ms": statistics.median(times), "same_as_cpp": same})
    if args.json:
        print(json.dumps(results))
    else:
        for r in results:
            print("%s %dx%d: %.3f ms%s" % (r["stripe"], r["width"], r["height"], r["median_ms"],
                                            "" if r["same_as_cpp"] else " (DIFFERENT OUTPUT)"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
