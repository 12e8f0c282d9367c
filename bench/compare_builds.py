#!/usr/bin/env python3
"""Re-runs of three builds of dralk, side by side, in alternation.

    python3 bench/compare_builds.py WORK ROUNDS [--with-sync] LABEL=BINARY...

WORK holds the benchmark's pictures (build/bench/make_bench_inputs WORK). Each case
prepares the older outputs untimed, syncs, then times one run; the builds take turns
case by case, round by round. Prints the median and the quartiles of each. With
--with-sync the time includes a sync after the run: the disk writes it left behind.
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

work, rounds = sys.argv[1], int(sys.argv[2])
with_sync = "--with-sync" in sys.argv[3:]
builds = dict(a.split("=", 1) for a in sys.argv[3:] if a != "--with-sync")
two = ["taskset", "-c", "13,14"]


def path(n):
    return os.path.join(work, n)


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, cwd=work, check=True, stdout=subprocess.DEVNULL)
    if with_sync:
        os.sync()
    return time.perf_counter() - start


# The exact outputs, made once by the first build, kept aside as the older files.
ref = next(iter(builds.values()))
for args, out in [(["photo"], "photo.bmp"), (["photo", "p"], "photo.pic")]:
    subprocess.run([ref] + args, cwd=work, check=True)
    shutil.copyfile(path(out), path(out + ".exact"))
subprocess.run(["sh", "-c", f"for i in $(seq 0 199); do {ref} t$i p; done"], cwd=work, check=True)
subprocess.run(["sh", "-c", f"seq -f b%g 0 63 | xargs -P 7 -n 1 {ref}"], cwd=work, check=True)
for i in range(200):
    shutil.copyfile(path(f"t{i}.pic"), path(f"t{i}.pic.exact"))
for i in range(64):
    shutil.copyfile(path(f"b{i}.bmp"), path(f"b{i}.bmp.exact"))


def older(name, change=None):
    def prepare():
        data = bytearray(open(path(name + ".exact"), "rb").read())
        if change == "all":
            data = bytearray(b ^ 0xFF for b in data) if len(data) < 1 << 20 else \
                bytearray(data.translate(bytes(range(255, -1, -1))))
        elif change is not None:
            data[change if change >= 0 else len(data) + change] ^= 0x10
        with open(path(name), "wb") as f:
            f.write(data)
    return prepare


def many(names):
    def prepare():
        for n in names:
            shutil.copyfile(path(n + ".exact"), path(n))
    return prepare


cases = [
    ("photo BMP, same", ["photo"], older("photo.bmp"), []),
    ("photo BMP, same, 2 cpus", ["photo"], older("photo.bmp"), two),
    ("photo BMP, differs throughout", ["photo"], older("photo.bmp", "all"), []),
    # The last piece a BMP writes is its bottom rows, at the start of the file.
    ("photo BMP, differs at byte 60", ["photo"], older("photo.bmp", 60), []),
    ("photo PIC, same", ["photo", "p"], older("photo.pic"), []),
    ("photo PIC, same, 2 cpus", ["photo", "p"], older("photo.pic"), two),
    ("photo PIC, differs in its last byte", ["photo", "p"], older("photo.pic", -1), []),
    ("200 x 32x24 PIC loop, same", None, many([f"t{i}.pic" for i in range(200)]), []),
    ("64 x 1024x768 BMP xargs -P 7, same", "batch", many([f"b{i}.bmp" for i in range(64)]), []),
]

times = {(c[0], b): [] for c in cases for b in builds}
for r in range(rounds):
    for name, args, prepare, prefix in cases:
        for label, binary in builds.items():
            prepare()
            os.sync()
            if args is None:
                cmd = ["sh", "-c", f"for i in $(seq 0 199); do {binary} t$i p; done"]
            elif args == "batch":
                cmd = ["sh", "-c", f"seq -f b%g 0 63 | xargs -P 7 -n 1 {binary}"]
            else:
                cmd = prefix + [binary] + args
            times[(name, label)].append(timed(cmd))

print(f"{'case':<40}" + "".join(f"{label:>22}" for label in builds))
for name, *_ in cases:
    row = f"{name:<40}"
    for label in builds:
        t = sorted(times[(name, label)])
        q = statistics.quantiles(t, n=4) if len(t) > 1 else [t[0]] * 3
        row += f"{1000 * q[1]:>9.1f} ({1000 * q[0]:.0f}-{1000 * q[2]:.0f}) ms"
    print(row)
