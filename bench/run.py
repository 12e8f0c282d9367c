#!/usr/bin/env python3
"""dralk against its yardsticks.

    python3 bench/run.py [--rounds N] [--keep DIR]

Builds the release binary and the picture generator, makes the pictures (b1 and the
same pixels as PPM): synthetic ones, and real photographs scaled from those that
Debian's python3-skimage bundles (bench/photos.py, run by /usr/bin/python3, which has
the package). Then times every command of a figure in alternation, N rounds, and prints
the medians and their ratios next to the goals, with the number of cores, and for each
large picture its PIC and BMP times on 1, 2, 4, 8 and all processors (taskset).
BMP outputs of dralk and cp replace older files of the same name, as re-runs do (one
row with an older file that differs throughout, which dralk cannot leave in place),
except in the tables of large pictures, whose outputs are new files every time.
Installs ImageMagick, netpbm, the QOI header and python3-skimage with apt-get when they
are missing.

Each group of figures is a function of a `bench` (below) in GROUPS; a module
bench/batch.py adds the figures of dralk-batch through its function figures(bench).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
# The real photographs that bench/photos.py makes, each NAME.b1 and NAME.ppm: four
# scaled to 4096 x 4096, one to 3000 x 2000, and a mosaic of sixteen, each 1024 x 1024.
PHOTOS = ["mosaic", "motorcycle", "retina", "astronaut", "coffee", "chelsea"]
# make_bench_inputs' synthetic large pictures in the same tables: the gradient, and
# tiles of long columns made to defeat the PIC writer's guesses.
SYNTHETIC_LARGE = ["photo", "tiles"]


def ensure_packages():
    wanted = {"imagemagick": "/usr/bin/convert-im6.q16", "netpbm": "/usr/bin/ppmtobmp",
              "libqoi-dev": "/usr/include/qoi.h", "cmake": "/usr/bin/cmake", "g++": "/usr/bin/g++",
              # the picture generator is built with the tests, which need GoogleTest
              "libgtest-dev": "/usr/include/gtest/gtest.h",
              # the photographs, for Debian's own Python
              "python3-skimage": "/usr/lib/python3/dist-packages/skimage/data/retina.jpg"}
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
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "bench", "photos.py"), work], check=True)
    subprocess.run([os.path.join(BUILD, "bench", "make_bench_inputs"), work] + list(PHOTOS),
                   check=True)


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


SETTLE = 0.05  # seconds between the sync and a run, see measure


def measure(group, work, rounds):
    """group: list of (label, cmd, outputs to remove first, stdout file[, prepare]),
    where prepare, if given, is called before each run, untimed. Alternates
    the commands round by round; returns label -> (median seconds, max peak KiB).
    Every run starts with the disk idle: cp, convert and the QOI encoder leave their
    output in the page cache to be written out later, and without the sync whatever
    ran next would wait behind those writes (a rename over an older file frees its
    blocks, and on a disk mounted with discard that waits for the disk). The sync
    returns before the machine is done with it: on a virtual machine a run started at
    once is slowed now and then, the more the more threads it has (docs/performance.md,
    "Runs just after a sync"), so each run starts a moment later (SETTLE)."""
    times = {label: [] for label, *_ in group}
    peaks = {label: 0 for label, *_ in group}
    for _ in range(rounds):
        for label, cmd, outputs, stdout_to, *prepare in group:
            remove(work, *outputs)
            for p in prepare:
                p()
            os.sync()
            time.sleep(SETTLE)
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


class Bench:
    """What every group of figures works with: the work directory with the pictures and
    the binaries, the rounds, the processors, and the rows of figures printed at the end."""

    def __init__(self, work, rounds):
        self.work = work
        self.rounds = rounds
        self.dralk = "./dralk"
        self.convert = "/usr/bin/convert"
        self.cpus = sorted(os.sched_getaffinity(0))
        self.cores = len(self.cpus)  # what nproc says
        self.two_cores = self.on(2)
        self.rows = []
        self.tables = []

    def on(self, n):
        """The taskset prefix that holds a command to the first n usable processors."""
        return ["taskset", "-c", ",".join(str(c) for c in self.cpus[:n])]

    def run(self, cmd, stdout_to=None):
        return run(cmd, self.work, stdout_to)

    def measure(self, group):
        return measure(group, self.work, self.rounds)

    def figure(self, name, ours, theirs, goal, m):
        a, b = m[ours][0], m[theirs][0]
        self.rows.append((name, a, b, a / b, goal))

    def ratio(self, name, a, b, goal):
        self.rows.append((name, a, b, a / b, goal))


def bmp_figures(bench):
    """The synthetic photo as BMP against cp of its output, convert and ppmtobmp."""
    dralk, work = bench.dralk, bench.work
    two_cores = bench.two_cores
    # The outputs of dralk and cp are left in place, so that every run replaces an
    # older file of the same size, as re-runs over a collection do; one run first
    # makes them.
    bench.run([dralk, "photo"])
    bench.run(["cp", "photo.bmp", "copy.bmp"])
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

    m = bench.measure([
        ("dralk photo", [dralk, "photo"], [], None),
        ("dralk photo over another", [dralk, "photo"], [], None, different_older),
        ("cp", ["cp", "photo.bmp", "copy.bmp"], [], None),
        ("dralk photo, 2 cores", two_cores + [dralk, "photo"], [], None),
        ("cp, 2 cores", two_cores + ["cp", "photo.bmp", "copy.bmp"], [], None),
        ("convert", [bench.convert, "photo.ppm", "photo-im.bmp"], ["photo-im.bmp"], None),
        ("ppmtobmp", ["ppmtobmp", "photo.ppm"], ["photo-np.bmp"], "photo-np.bmp"),
    ])
    bench.figure("dralk photo / cp of its BMP (4096x4096)", "dralk photo", "cp", 1.3, m)
    bench.figure("  the same, over a different older BMP", "dralk photo over another", "cp", 1.3, m)
    bench.figure("  the same, both on 2 cores", "dralk photo, 2 cores", "cp, 2 cores", 1.8, m)
    bench.figure("dralk photo / convert x.ppm x.bmp", "dralk photo", "convert", 0.20, m)
    bench.figure("dralk photo / ppmtobmp x.ppm > x.bmp", "dralk photo", "ppmtobmp", 0.15, m)
    bench.peak_kib = m["dralk photo"][1]


def pic_figures(bench):
    """The synthetic pictures as PIC against the QOI encoder."""
    dralk, two_cores = bench.dralk, bench.two_cores
    for picture, goal in [("photo", 0.30), ("graphics", 0.30), ("noise", 0.60)]:
        m = bench.measure([
            ("dralk p", [dralk, picture, "p"], [picture + ".pic"], None),
            ("qoi", ["./qoi_ppm", picture + ".ppm", picture + ".qoi"], [picture + ".qoi"], None),
        ])
        bench.figure(f"dralk x p / QOI encoder ({picture})", "dralk p", "qoi", goal, m)
    m = bench.measure([
        ("dralk p", two_cores + [dralk, "photo", "p"], ["photo.pic"], None),
        ("qoi", two_cores + ["./qoi_ppm", "photo.ppm", "photo.qoi"], ["photo.qoi"], None),
    ])
    bench.figure("  the same (photo), both on 2 cores", "dralk p", "qoi", 0.70, m)


def small_file_figures(bench):
    """Start-up: 200 conversions of a tiny picture against 200 runs of true."""
    true = shutil.which("true", path="/usr/bin:/bin")
    loop = "for i in $(seq 0 199); do {} t$i p; done"
    m = bench.measure([
        ("dralk loop", ["sh", "-c", loop.format(bench.dralk)], [], None),
        ("true loop", ["sh", "-c", loop.format(true)], [], None),
    ])
    bench.figure("200 x (dralk t p), 32x24 / 200 x (true)", "dralk loop", "true loop", 1.3, m)


def rerun_batch_figures(bench):
    """A batch of re-runs: 64 pictures of 1024 x 768, as many at a time as there are
    cores, each replacing its output of the run before."""
    cores, dralk, convert = bench.cores, bench.dralk, bench.convert
    batch = [
        ("dralk batch", ["sh", "-c", f"seq -f b%g 0 63 | xargs -P {cores} -n 1 {dralk}"], [], None),
        ("cp batch", ["sh", "-c", f"seq 0 63 | xargs -P {cores} -I@ cp b@.bmp c@.bmp"], [], None),
        ("convert batch",
         ["sh", "-c", f"seq 0 63 | xargs -P {cores} -I@ {convert} b@.ppm b@-im.bmp"], [], None),
    ]
    for _, cmd, _, _ in batch:
        bench.run(cmd)
    m = bench.measure(batch)
    bench.figure(f"64 x 1024x768 by xargs -P {cores}: dralk / cp", "dralk batch", "cp batch", 1.3, m)
    bench.figure(f"  the same: dralk / convert", "dralk batch", "convert batch", 0.80, m)


def large_picture_figures(bench):
    """For each large picture, real and synthetic: PIC and BMP on 1, 2, 4, 8 and all
    processors, each into a new file, beside the QOI encoder and cp of the BMP (to a new
    file too) on all and on 2; the goals: no processor count slower than one processor,
    and the ratios to QOI and cp (the tiles made to defeat the guesses: only the first)."""
    dralk = bench.dralk
    counts = [n for n in (1, 2, 4, 8) if n < bench.cores] + [bench.cores]
    for picture in PHOTOS + SYNTHETIC_LARGE:
        real = picture in PHOTOS
        # cp copies a BMP of the picture that no run replaces.
        bench.run([dralk, picture])
        os.replace(os.path.join(bench.work, picture + ".bmp"),
                   os.path.join(bench.work, picture + "-source.bmp"))
        group = []
        for n in counts:
            prefix = bench.on(n) if n < bench.cores else []
            group.append((f"pic {n}", prefix + [dralk, picture, "p"], [picture + ".pic"], None))
            group.append((f"bmp {n}", prefix + [dralk, picture], [picture + ".bmp"], None))
        for name, prefix in [("all", []), ("2", bench.two_cores)]:
            group.append((f"qoi {name}", prefix + ["./qoi_ppm", picture + ".ppm", picture + ".qoi"],
                          [picture + ".qoi"], None))
            group.append((f"cp {name}", prefix + ["cp", picture + "-source.bmp", picture + "-copy.bmp"],
                          [picture + "-copy.bmp"], None))
        m = bench.measure(group)
        t = {label: value[0] for label, value in m.items()}
        bench.tables.append((picture, counts, t))
        remove(bench.work, picture + "-source.bmp", picture + "-copy.bmp")
        if real or picture == "tiles":
            for fmt in ("pic", "bmp"):
                worst = max(counts[1:], key=lambda n: t[f"{fmt} {n}"], default=1)
                bench.ratio(f"{picture} {fmt.upper()} on {worst} / on 1 processor (worst)",
                            t[f"{fmt} {worst}"], t[f"{fmt} 1"], 1.05)
        if not real:
            continue
        # The goals for all processors are those of a machine with more than two.
        if bench.cores > 2:
            bench.ratio(f"{picture} PIC, all / QOI", t[f"pic {bench.cores}"], t["qoi all"], 0.30)
        if bench.cores >= 2:
            bench.ratio(f"{picture} PIC on 2 / QOI on 2", t["pic 2"], t["qoi 2"], 0.70)
        if bench.cores > 2:
            bench.ratio(f"{picture} BMP, all, new name / cp", t[f"bmp {bench.cores}"], t["cp all"],
                        1.20)
        if bench.cores >= 2:
            bench.ratio(f"{picture} BMP on 2 / cp on 2", t["bmp 2"], t["cp 2"], 1.50)


def batch_module_figures(bench):
    """The figures of dralk-batch, in bench/batch.py beside this script."""
    import batch
    batch.figures(bench)


GROUPS = [bmp_figures, pic_figures, small_file_figures, rerun_batch_figures,
          large_picture_figures, batch_module_figures]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--keep", help="work in this directory and keep it")
    parser.add_argument("--only", help="comma-separated names of the groups to run, e.g. "
                        "large_picture_figures (the others are skipped)")
    args = parser.parse_args()

    ensure_packages()
    work = args.keep or tempfile.mkdtemp(prefix="dralk-bench-")
    os.makedirs(work, exist_ok=True)
    build(work)
    bench = Bench(work, args.rounds)
    bench.peak_kib = None
    wanted_before, stolen_before = cpu_times()
    only = set(args.only.split(",")) if args.only else None
    for group in GROUPS:
        if only is None or group.__name__ in only:
            group(bench)
    wanted_after, stolen_after = cpu_times()

    # On a virtual machine: the share of the time wanted that the host gave to others.
    # Every command loses it, but one that waits for its slowest thread loses more.
    wanted = wanted_after - wanted_before
    stolen = (stolen_after - stolen_before) / wanted if wanted > 0 else 0.0
    print(f"{os.cpu_count()} cores ({bench.cores} usable), "
          f"load average {os.getloadavg()[0]:.1f} at the end, "
          f"{100 * stolen:.0f} % of the processor time wanted stolen by the host")
    for picture, counts, t in bench.tables:
        print(f"{picture + ' (ms), processors':<28}" + "".join(f"{n:>8}" for n in counts)
              + f"{'QOI all':>9}{'QOI 2':>7}{'cp all':>8}{'cp 2':>7}")
        for fmt in ("pic", "bmp"):
            print(f"{'  ' + fmt.upper():<28}" + "".join(f"{t[f'{fmt} {n}'] * 1000:>8.1f}" for n in counts)
                  + (f"{t['qoi all'] * 1000:>9.1f}{t['qoi 2'] * 1000:>7.1f}" if fmt == "pic" else
                     f"{'':>16}{t['cp all'] * 1000:>8.1f}{t['cp 2'] * 1000:>7.1f}"))
    print(f"{'figure':<46} {'dralk':>10} {'other':>10} {'ratio':>7} {'goal':>6}")
    for name, a, b, ratio, goal in bench.rows:
        verdict = "ok" if ratio <= goal else "MISSED"
        print(f"{name:<46} {a * 1000:>8.1f}ms {b * 1000:>8.1f}ms {ratio:>7.3f} {goal:>6.2f}  {verdict}")
    if bench.peak_kib is not None:
        budget = 2 * 4096 * 4096 + os.path.getsize(os.path.join(work, "photo.b1"))
        ratio = bench.peak_kib * 1024 / budget
        print(f"{'peak RSS of dralk photo / (2 B a pixel + input)':<46} {bench.peak_kib / 1024:>8.1f}MiB "
              f"{budget / 2**20:>8.1f}MiB {ratio:>7.3f} {1.1:>6.2f}  {'ok' if ratio <= 1.1 else 'MISSED'}")
    sizes = {n: os.path.getsize(os.path.join(work, n)) for n in
             ["photo.b1", "graphics.b1", "noise.b1", "tiles.b1"] + [p + ".b1" for p in PHOTOS]
             if os.path.exists(os.path.join(work, n))}
    print("sizes: " + ", ".join(f"{n} {s / 2**20:.1f} MiB" for n, s in sizes.items()))
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
