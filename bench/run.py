#!/usr/bin/env python3
"""dralk against its yardsticks.

    python3 bench/run.py [--rounds N] [--keep DIR]

Builds the release binary and the picture generator, makes the pictures (b1 and the
same pixels as PPM), then times every command of a figure in alternation, N rounds,
and prints the medians and their ratios next to the goals, with the number of cores.
BMP outputs of dralk and cp replace older files of the same name, as re-runs do (one
row with an older file that differs throughout, which dralk cannot leave in place).
Installs ImageMagick, netpbm and the QOI header with apt-get when they are missing.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import batch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")


def ensure_packages():
    wanted = {"imagemagick": "/usr/bin/convert-im6.q16", "netpbm": "/usr/bin/ppmtobmp",
              "libqoi-dev": "/usr/include/qoi.h", "cmake": "/usr/bin/cmake", "g++": "/usr/bin/g++",
              # the picture generator is built with the tests, which need GoogleTest
              "libgtest-dev": "/usr/include/gtest/gtest.h"}
    missing = [pkg for pkg, path in wanted.items() if not os.path.exists(path)]
    if missing:
        subprocess.run(["apt-get", "update", "-q"], check=True)
        subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends"] + missing,
                       check=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def build(work):
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", "--target", "dralk", "make_bench_inputs"],
                   check=True, stdout=subprocess.DEVNULL)
    shutil.copy(os.path.join(BUILD, "dralk"), os.path.join(work, "dralk"))
    subprocess.run(["gcc", "-O2", os.path.join(ROOT, "bench", "qoi_ppm.c"), "-o",
                    os.path.join(work, "qoi_ppm")], check=True)
    subprocess.run([os.path.join(BUILD, "bench", "make_bench_inputs"), work], check=True)


def run(cmd, work, stdout_to=None):
    """Runs cmd in work; returns (seconds, peak resident KiB)."""
    out = open(os.path.join(work, stdout_to), "wb") if stdout_to else subprocess.DEVNULL
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=work, stdout=out, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if stdout_to:
        out.close()
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(cmd)}")
    return seconds, usage.ru_maxrss


def remove(work, *names):
    for n in names:
        try:
            os.remove(os.path.join(work, n))
        except FileNotFoundError:
            pass


def measure(group, work, rounds):
    """group: list of (label, cmd, outputs to remove first, stdout file[, prepare]),
    where prepare, if given, is called before each run, untimed. Alternates
    the commands round by round; returns label -> (median seconds, max peak KiB).
    Every run starts with the disk idle: cp, convert and the QOI encoder leave their
    output in the page cache to be written out later, and without the sync whatever
    ran next would wait behind those writes (a rename over an older file frees its
    blocks, and on a disk mounted with discard that waits for the disk)."""
    times = {label: [] for label, *_ in group}
    peaks = {label: 0 for label, *_ in group}
    for _ in range(rounds):
        for label, cmd, outputs, stdout_to, *prepare in group:
            remove(work, *outputs)
            for p in prepare:
                p()
            os.sync()
            seconds, peak = run(cmd, work, stdout_to)
            times[label].append(seconds)
            peaks[label] = max(peaks[label], peak)
    return {label: (statistics.median(times[label]), peaks[label]) for label in times}


def cpu_times():
    """Jiffies of all processors, from /proc/stat: (wanted, stolen), where wanted is
    the time spent running (user, nice, system, interrupts) plus the stolen time, in
    which a virtual processor had work but the host ran something else."""
    try:
        with open("/proc/stat") as stat:
            j = [int(x) for x in stat.readline().split()[1:]]
    except OSError:
        return 0, 0
    if len(j) < 8:
        return 0, 0
    running = j[0] + j[1] + j[2] + j[5] + j[6]
    return running + j[7], j[7]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--keep", help="work in this directory and keep it")
    args = parser.parse_args()

    ensure_packages()
    work = args.keep or tempfile.mkdtemp(prefix="dralk-bench-")
    os.makedirs(work, exist_ok=True)
    build(work)
    dralk = "./dralk"
    convert = "/usr/bin/convert"
    two_cores = ["taskset", "-c", "0,1"]
    cores = len(os.sched_getaffinity(0))  # what nproc says
    rows = []
    wanted_before, stolen_before = cpu_times()

    def figure(name, ours, theirs, goal, m):
        a, b = m[ours][0], m[theirs][0]
        rows.append((name, a, b, a / b, goal))

    # The outputs of dralk and cp are left in place, so that every run replaces an
    # older file of the same size, as re-runs over a collection do; one run first
    # makes them.
    run([dralk, "photo"], work)
    run(["cp", "photo.bmp", "copy.bmp"], work)
    # A re-run whose output is the same leaves the older file in place; over an older
    # output that differs throughout (photo.bmp with its bytes inverted), the whole
    # replacement is measured too.
    # A piece at a time: a child forked from this process starts with its resident
    # memory, which the peak of every run measured would then include.
    invert = bytes(range(255, -1, -1))
    with open(os.path.join(work, "photo.bmp"), "rb") as f, \
            open(os.path.join(work, "other.bmp"), "wb") as out:
        for piece in iter(lambda: f.read(1 << 20), b""):
            out.write(piece.translate(invert))

    def different_older():
        shutil.copyfile(os.path.join(work, "other.bmp"), os.path.join(work, "photo.bmp"))

    m = measure([
        ("dralk photo", [dralk, "photo"], [], None),
        ("dralk photo over another", [dralk, "photo"], [], None, different_older),
        ("cp", ["cp", "photo.bmp", "copy.bmp"], [], None),
        ("dralk photo, 2 cores", two_cores + [dralk, "photo"], [], None),
        ("cp, 2 cores", two_cores + ["cp", "photo.bmp", "copy.bmp"], [], None),
        ("convert", [convert, "photo.ppm", "photo-im.bmp"], ["photo-im.bmp"], None),
        ("ppmtobmp", ["ppmtobmp", "photo.ppm"], ["photo-np.bmp"], "photo-np.bmp"),
    ], work, args.rounds)
    figure("dralk photo / cp of its BMP (4096x4096)", "dralk photo", "cp", 1.3, m)
    figure("  the same, over a different older BMP", "dralk photo over another", "cp", 1.3, m)
    figure("  the same, both on 2 cores", "dralk photo, 2 cores", "cp, 2 cores", 1.8, m)
    figure("dralk photo / convert x.ppm x.bmp", "dralk photo", "convert", 0.20, m)
    figure("dralk photo / ppmtobmp x.ppm > x.bmp", "dralk photo", "ppmtobmp", 0.15, m)
    peak_kib = m["dralk photo"][1]

    for picture, goal in [("photo", 0.35), ("graphics", 0.30), ("noise", 0.80)]:
        m = measure([
            ("dralk p", [dralk, picture, "p"], [picture + ".pic"], None),
            ("qoi", ["./qoi_ppm", picture + ".ppm", picture + ".qoi"], [picture + ".qoi"], None),
        ], work, args.rounds)
        figure(f"dralk x p / QOI encoder ({picture})", "dralk p", "qoi", goal, m)
    m = measure([
        ("dralk p", two_cores + [dralk, "photo", "p"], ["photo.pic"], None),
        ("qoi", two_cores + ["./qoi_ppm", "photo.ppm", "photo.qoi"], ["photo.qoi"], None),
    ], work, args.rounds)
    figure("  the same (photo), both on 2 cores", "dralk p", "qoi", 0.70, m)

    true = shutil.which("true", path="/usr/bin:/bin")
    loop = "for i in $(seq 0 199); do {} t$i p; done"
    m = measure([
        ("dralk loop", ["sh", "-c", loop.format(dralk)], [], None),
        ("true loop", ["sh", "-c", loop.format(true)], [], None),
    ], work, args.rounds)
    figure("200 x (dralk t p), 32x24 / 200 x (true)", "dralk loop", "true loop", 1.3, m)

    # A batch of re-runs: 64 pictures of 1024 x 768, as many at a time as there are
    # cores, each replacing its output of the run before.
    batch = [
        ("dralk batch", ["sh", "-c", f"seq -f b%g 0 63 | xargs -P {cores} -n 1 {dralk}"], [], None),
        ("cp batch", ["sh", "-c", f"seq 0 63 | xargs -P {cores} -I@ cp b@.bmp c@.bmp"], [], None),
        ("convert batch",
         ["sh", "-c", f"seq 0 63 | xargs -P {cores} -I@ {convert} b@.ppm b@-im.bmp"], [], None),
    ]
    for _, cmd, _, _ in batch:
        run(cmd, work)
    m = measure(batch, work, args.rounds)
    figure(f"64 x 1024x768 by xargs -P {cores}: dralk / cp", "dralk batch", "cp batch", 1.3, m)
    figure(f"  the same: dralk / convert", "dralk batch", "convert batch", 0.80, m)

    rows += batch.figures(work, {"dralk": dralk}, args.rounds)

    wanted_after, stolen_after = cpu_times()
    # On a virtual machine: the share of the time wanted that the host gave to others.
    # Every command loses it, but one that waits for its slowest thread loses more.
    wanted = wanted_after - wanted_before
    stolen = (stolen_after - stolen_before) / wanted if wanted > 0 else 0.0
    print(f"{os.cpu_count()} cores ({cores} usable), "
          f"load average {os.getloadavg()[0]:.1f} at the end, "
          f"{100 * stolen:.0f} % of the processor time wanted stolen by the host")
    print(f"{'figure':<46} {'dralk':>10} {'other':>10} {'ratio':>7} {'goal':>6}")
    for name, a, b, ratio, goal in rows:
        verdict = "ok" if ratio <= goal else "MISSED"
        print(f"{name:<46} {a * 1000:>8.1f}ms {b * 1000:>8.1f}ms {ratio:>7.3f} {goal:>6.2f}  {verdict}")
    budget = 2 * 4096 * 4096 + os.path.getsize(os.path.join(work, "photo.b1"))
    ratio = peak_kib * 1024 / budget
    print(f"{'peak RSS of dralk photo / (2 B a pixel + input)':<46} {peak_kib / 1024:>8.1f}MiB "
          f"{budget / 2**20:>8.1f}MiB {ratio:>7.3f} {1.1:>6.2f}  {'ok' if ratio <= 1.1 else 'MISSED'}")
    sizes = {n: os.path.getsize(os.path.join(work, n)) for n in
             ["photo.b1", "photo.bmp", "photo.pic", "graphics.b1", "graphics.pic", "noise.b1", "noise.pic"]}
    print("sizes: " + ", ".join(f"{n} {s / 2**20:.1f} MiB" for n, s in sizes.items()))
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
