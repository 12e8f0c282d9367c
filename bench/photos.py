"""The bench's real photographs, made from the pictures that Debian's python3-skimage
bundles: /usr/bin/python3 bench/photos.py DIR

Writes DIR/NAME.ppm (8-bit binary PPM) for each picture below. Only files that ship
in skimage/data are read: the package's other datasets would need a download. Each is
scaled with skimage's resize (bilinear, anti-aliased), which keeps the photograph's
structure: edges that run a long way down the picture, and areas of slowly changing
colour, where a scaled-up picture holds many long chains of the same colour.
"""
import os
import sys

import numpy
from skimage import io, transform

DATA = os.path.join(os.path.dirname(os.path.abspath(io.__file__)), "..", "data")

# name: (file, width, height)
SINGLE = {
    "motorcycle": ("motorcycle_left.png", 4096, 4096),
    "retina": ("retina.jpg", 4096, 4096),
    "astronaut": ("astronaut.png", 4096, 4096),
    "coffee": ("coffee.png", 4096, 4096),
    "chelsea": ("chelsea.png", 3000, 2000),
}

# Sixteen photographs, each scaled to 1024 x 1024, four by four.
MOSAIC = ["astronaut.png", "chelsea.png", "coffee.png", "motorcycle_left.png",
          "motorcycle_right.png", "retina.jpg", "rocket.jpg", "hubble_deep_field.jpg",
          "ihc.png", "camera.png", "brick.png", "grass.png",
          "gravel.png", "moon.png", "coins.png", "cell.png"]


def rgb(name):
    a = io.imread(os.path.join(DATA, name))
    if a.ndim == 2:
        a = numpy.stack([a] * 3, axis=-1)
    return a[..., :3]


def scaled(a, width, height):
    s = transform.resize(a, (height, width), order=1, anti_aliasing=True, preserve_range=True)
    return numpy.clip(numpy.rint(s), 0, 255).astype(numpy.uint8)


def write_ppm(path, a):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (a.shape[1], a.shape[0]))
        f.write(numpy.ascontiguousarray(a).tobytes())


def main():
    out = sys.argv[1]
    for name, (file, width, height) in SINGLE.items():
        write_ppm(os.path.join(out, name + ".ppm"), scaled(rgb(file), width, height))
    tiles = [scaled(rgb(f), 1024, 1024) for f in MOSAIC]
    rows = [numpy.concatenate(tiles[k:k + 4], axis=1) for k in range(0, 16, 4)]
    write_ppm(os.path.join(out, "mosaic.ppm"), numpy.concatenate(rows, axis=0))


if __name__ == "__main__":
    main()
