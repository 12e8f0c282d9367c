#!/usr/bin/env python3
"""dralk-batch against the ways a collection is converted without it.

    python3 bench/batch.py [--rounds N] [--cpus LIST] [--keep DIR]

run.py calls figures(bench) with its Bench, whose work directory holds the pictures
(t0..t199 of 32 x 24, and the photographs); run alone, this builds and makes them with
run.py's own functions, and prints its rows. Every command of a figure runs in
alternation with the others, N rounds, each with the disk idle first, and all under the
same processors (taskset -c LIST, or all); the medians and their ratio make a row. All
runs are re-runs, whose outputs come out as the older files' bytes, as re-runs over a
collection mostly do: one untimed run of each command first.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")

# The README's recipe for a tree where only dralk is installed.
XARGS_DRALK = ("find {dir} -name '*.b1' -print0 | xargs -0 -P\"$(nproc)\" -n1 "
               "sh -c 'cd \"${{1%/*}}\" && dralk \"${{1##*/}}\"' sh")
# The photographs of 4096 x 4096 that run.py makes, each cut into 16 pictures of
# 1024 x 768 (four across, four down from the top).
CROPPED = ["motorcycle", "retina", "astronaut", "coffee"]


def read_ppm(path):
    """(width, height, the rows' bytes) of an 8-bit binary PPM."""
    with open(path, "rb") as f:
        data = f.read()
    fields, at = [], 2
    while len(fields) < 3:
        while data[at:at + 1].isspace():
            at += 1
        start = at
        while data[at:at + 1].isdigit():
            at += 1
        fields.append(int(data[start:at]))
    return fields[0], fields[1], data[at + 1:]


def crops(work):
    """64 pictures of 1024 x 768 cut from the photographs, as cNN.b1 and cNN.ppm in
    work/crops; None where the photographs are not there. Cut by a process of its own: a
    child forked from this one starts with its resident memory, which the peak of every
    run measured would then include."""
    sources = [os.path.join(work, name + ".ppm") for name in CROPPED]
    if not all(os.path.exists(s) for s in sources):
        return None
    out = os.path.join(work, "crops")
    os.makedirs(out, exist_ok=True)
    subprocess.run([sys.executable, os.path.abspath(__file__), "--crop", out] + sources, check=True)
    names = [f"c{i:02}" for i in range(16 * len(sources))]
    subprocess.run([os.path.join(BUILD, "bench", "make_bench_inputs"), out] + names, check=True)
    return out, names


def cut(out, sources):
    """Writes the crops of the sources into out (the --crop of crops())."""
    names = []
    for source in sources:
        width, height, pixels = read_ppm(source)
        for k in range(16):
            x, y = (k % 4) * 1024, (k // 4) * 768
            rows = b"".join(pixels[((y + r) * width + x) * 3:((y + r) * width + x + 1024) * 3]
                            for r in range(768))
            name = f"c{len(names):02}"
            with open(os.path.join(out, name + ".ppm"), "wb") as f:
                f.write(b"P6\n1024 768\n255\n" + rows)
            names.append(name)


def lay_out(work):
    """small/: 2000 pictures of 32 x 24 in 20 directories; mid/: 64 of 1024 x 768; ppm/:
    the same 64 as PPM, for mogrify. Returns what the 64 are."""
    for sub in ("small", "mid", "ppm"):
        shutil.rmtree(os.path.join(work, sub), ignore_errors=True)
    for i in range(2000):
        d = os.path.join(work, "small", f"d{i // 100:02}")
        os.makedirs(d, exist_ok=True)
        shutil.copyfile(os.path.join(work, f"t{i % 200}.b1"), os.path.join(d, f"s{i}.b1"))
    cut = crops(work)
    if cut:
        source, names, what = cut[0], cut[1], "crops of photographs"
    else:
        source, names, what = work, [f"b{i}" for i in range(64)], "synthetic gradients"
    for sub, ext in (("mid", "b1"), ("ppm", "ppm")):
        os.makedirs(os.path.join(work, sub))
        for name in names:
            shutil.copyfile(os.path.join(source, f"{name}.{ext}"), os.path.join(work, sub, f"{name}.{ext}"))
    return what


def figures(bench, cpus=None):
    """dralk-batch's rows, added to bench.rows, and its peak memory, printed. cpus: a
    taskset list for every command (all processors when None)."""
    work = bench.work
    subprocess.run(["cmake", "--build", BUILD, "-j", "--target", "dralk-batch"], check=True,
                   stdout=subprocess.DEVNULL)
    bin_dir = os.path.join(work, "batch-bin")
    os.makedirs(bin_dir, exist_ok=True)
    for program in (os.path.join(work, bench.dralk), os.path.join(BUILD, "dralk-batch")):
        shutil.copy(program, bin_dir)
    batch = os.path.join(bin_dir, "dralk-batch")
    on = ["taskset", "-c", cpus] if cpus else []
    # dralk on the PATH of the recipe, as a user has it.
    with_dralk = on + ["env", "PATH=" + bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")]
    what = lay_out(work)
    where = f" (taskset -c {cpus})" if cpus else ""

    def measured(group):
        for _, cmd, _, _ in group:
            bench.run(cmd)
        return bench.measure(group)

    m = measured([("batch", on + [batch, "small"], [], None),
                  ("xargs", with_dralk + ["sh", "-c", XARGS_DRALK.format(dir="small")], [], None)])
    bench.figure("2000 x 32x24: dralk-batch / xargs of dralk" + where, "batch", "xargs", 0.25, m)

    copy = "find mid -name '*.bmp' -print0 | xargs -0 -P\"$(nproc)\" -I@ cp @ @.copy"
    m = measured([("batch", on + [batch, "mid"], [], None),
                  ("xargs", with_dralk + ["sh", "-c", XARGS_DRALK.format(dir="mid")], [], None),
                  ("cp", on + ["sh", "-c", copy], [], None),
                  ("mogrify", on + ["sh", "-c", "mogrify -format bmp ppm/*.ppm"], [], None)])
    bench.figure("64 x 1024x768: dralk-batch / xargs of dralk" + where, "batch", "xargs", 0.80, m)
    bench.figure("  the same: dralk-batch / xargs of cp of its BMP", "batch", "cp", 1.0, m)
    bench.figure("  the same: dralk-batch / mogrify -format bmp", "batch", "mogrify", 0.25, m)

    # Memory: dralk-batch with as many jobs as processors, against a picture's share as
    # run.py counts it for dralk: 2 bytes a pixel and its input (the largest of the 64).
    jobs = int(subprocess.run(on + ["nproc"], capture_output=True, text=True, check=True).stdout)
    mid = os.path.join(work, "mid")
    one = 2 * 1024 * 768 + max(os.path.getsize(os.path.join(mid, f)) for f in os.listdir(mid)
                               if f.endswith(".b1"))
    many = measured([("many", on + [batch, "-j", str(jobs), "mid"], [], None)])["many"][1]
    budget = jobs * one + (16 << 20)
    ok = "ok" if many * 1024 <= budget else "MISSED"
    print(f"the 64 pictures of dralk-batch are {what}")
    print(f"peak RSS of dralk-batch -j {jobs} / ({jobs} x (2 B a pixel + input) + 16 MiB){where}: "
          f"{many / 1024:.1f} MiB / {budget / 2**20:.1f} MiB = {many * 1024 / budget:.3f} "
          f"(goal 1.00) {ok}")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--crop":
        return cut(sys.argv[2], sys.argv[3:])
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import run  # run.py: its Bench, and how it builds and makes the pictures
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--cpus", help="run every command under taskset -c CPUS")
    parser.add_argument("--keep", help="work in this directory and keep it")
    args = parser.parse_args()
    run.ensure_packages()
    work = args.keep or tempfile.mkdtemp(prefix="dralk-batch-bench-")
    os.makedirs(work, exist_ok=True)
    if not os.path.exists(os.path.join(work, "coffee.b1")):
        run.build(work)
    else:
        shutil.copy(os.path.join(BUILD, "dralk"), os.path.join(work, "dralk"))
    bench = run.Bench(work, args.rounds)
    figures(bench, args.cpus)
    print(f"{'figure':<58} {'batch':>10} {'other':>10} {'ratio':>7} {'goal':>6}")
    for name, a, b, ratio, goal in bench.rows:
        verdict = "ok" if ratio <= goal else "MISSED"
        print(f"{name:<58} {a * 1000:>8.1f}ms {b * 1000:>8.1f}ms {ratio:>7.3f} {goal:>6.2f}  {verdict}")
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
