#!/usr/bin/python3
"""Renders a saved scan's point cloud (NAME.ply) to a PNG from an oblique
viewpoint, in its own colours: Debian's python3-open3d reads the PLY,
python3-matplotlib draws it.

    /usr/bin/python3 scripts/render-scan.py NAME.ply OUT.png
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import open3d as o3d  # noqa: E402


def main(ply, out):
    cloud = o3d.io.read_point_cloud(ply, format="ply")
    points = np.asarray(cloud.points) * 100  # m to cm
    colours = np.asarray(cloud.colors)
    if len(points) == 0:
        sys.exit("no points in " + ply)
    # Camera frame (x right, y down, z forward) drawn with up as up.
    x, y, z = points[:, 0], points[:, 1], points[:, 2]
    fig = plt.figure(figsize=(8, 6), dpi=100)
    ax = fig.add_subplot(projection="3d")
    ax.scatter(x, z, -y, c=colours, s=1.5, depthshade=False, linewidths=0)
    ax.set_xlabel("x (cm, right)")
    ax.set_ylabel("z (cm, depth)")
    ax.set_zlabel("height (cm)")
    ax.set_box_aspect((np.ptp(x), np.ptp(z), np.ptp(y)))
    ax.set_proj_type("ortho")
    ax.view_init(elev=22, azim=-38)
    ax.set_title("%s: %d points" % (ply.split("/")[-1], len(points)))
    fig.tight_layout()
    fig.savefig(out, bbox_inches="tight", pad_inches=0.3)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
