#!/usr/bin/python3
"""Runs the engine benchmark and its Python peer on the same frames in one go
and prints the table for the README: size, median ms per frame, times the
memory limit (7 x W x H bytes at the one-core read speed measured in the same
run), times faster than the peer.

    /usr/bin/python3 engine/bench/run_bench.py BUILD/engine/ranvelt_engine_bench [--cpu N]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def pinned(cmd, cpu):
    return (["taskset", "-c", str(cpu)] + cmd) if cpu is not None else cmd


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bench", help="path to ranvelt_engine_bench")
    parser.add_argument("--cpu", type=int, help="run everything on this one CPU")
    parser.add_argument("--repetitions", type=int, default=10)
    parser.add_argument("--peer-repeat", type=int, default=30)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="ranvelt_bench_") as frames:
        subprocess.run([args.bench, "--write_frames=" + frames], check=True)
        peer = subprocess.run(
            pinned(["/usr/bin/python3", os.path.join(HERE, "python_peer.py"), frames,
                    "--json", "--repeat", str(args.peer_repeat)], args.cpu),
            check=True, capture_output=True, text=True)
        python = {(r["stripe"], r["width"], r["height"]): r for r in json.loads(peer.stdout)}
        bench = subprocess.run(
            pinned([args.bench, "--benchmark_filter=FindLaser/(fast|reference)/|PixelToDistance|ReadSpeed",
                    "--benchmark_repetitions=%d" % args.repetitions,
                    "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
                   args.cpu),
            check=True, capture_output=True, text=True)
    medians = {}
    read_speed = None  # bytes per second
    for b in json.loads(bench.stdout)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
        medians[b["run_name"]] = b["real_time"] * scale
        if b["run_name"] == "BM_ReadSpeed":
            read_speed = b["bytes_per_second"]
    print("One-core read speed: %.1f GB/s\n" % (read_speed / 1e9))

    print("| Size | Stripe | Median ms/frame (frames in cache) | x memory limit "
          "| Median ms/frame (frames from memory) | x memory limit | Reference pipeline ms "
          "| Python peer ms | x faster than Python |")
    print("|---|---|---|---|---|---|---|---|---|")
    for stripe in ("thin", "full", "noise"):
        for w, h in ((640, 480), (1280, 720), (1920, 1080)):
            name = "FindLaser/%%s/%s/%dx%d" % (stripe, w, h)
            fast = medians[name % "fast"]
            cold = medians[name % "fast" + "/from_memory"]
            ref = medians[name % "reference"]
            limit = 7 * w * h / read_speed * 1e3
            peer = python[(stripe, w, h)]
            note = "" if peer["same_as_cpp"] else " (output differs!)"
            print("| %dx%d | %s | %.3f | %.2f | %.3f | %.2f | %.2f | %.2f%s | %.0f |" % (
                w, h, stripe, fast, fast / limit, cold, cold / limit, ref, peer["median_ms"],
                note, peer["median_ms"] / max(fast, cold)))
    if "BM_PixelToDistance" in medians:
        print("\nPixelToDistance: %.1f ns per lookup" % (medians["BM_PixelToDistance"] * 1e6))
    return 0 if all(p["same_as_cpp"] for p in python.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
