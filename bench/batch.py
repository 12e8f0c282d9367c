#!/usr/bin/env python3
"""dralk-batch against the ways a collection is converted without it.

    python3 bench/batch.py [--rounds N] [--cpus LIST] [--keep DIR]

run.py calls figures() with its work directory, where make_bench_inputs has written the
pictures (b0..b63, 1024 x 768, as .b1 and .ppm; t0..t199, 32 x 24); run alone, this
builds the release binaries and the pictures itself. Every command of a figure runs
under the same processors (taskset -c LIST, or all), in alternation, N rounds, each with
the disk idle first; the medians and their ratio make a row as run.py prints them. All
runs are re-runs, whose outputs come out as the older files' bytes, as re-runs over a
collection mostly do: one untimed run of each command first.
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

# The README's recipe for a tree where only dralk is installed.
XARGS_DRALK = ("find {dir} -name '*.b1' -print0 | xargs -0 -P\"$(nproc)\" -n1 "
               "sh -c 'cd \"${{1%/*}}\" && dralk \"${{1##*/}}\"' sh")


def build_batch():
    """The release dralk-batch, built beside run.py's dralk."""
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", "--target", "dralk", "dralk-batch",
                    "make_bench_inputs"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "dralk-batch")


def timed(cmd, cwd, env):
    """Runs cmd; returns (seconds, peak resident KiB of the process tree's largest)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(cmd)}")
    return seconds, usage.ru_maxrss


def alternate(group, cwd, env, rounds):
    """group: label -> command. Each once untimed, then `rounds` rounds in alternation;
    returns label -> (median seconds, largest peak KiB)."""
    for cmd in group.values():
        timed(cmd, cwd, env)
    times = {label: [] for label in group}
    peaks = {label: 0 for label in group}
    for _ in range(rounds):
        for label, cmd in group.items():
            os.sync()
            seconds, peak = timed(cmd, cwd, env)
            times[label].append(seconds)
            peaks[label] = max(peaks[label], peak)
    return {label: (statistics.median(times[label]), peaks[label]) for label in group}


def lay_out(work):
    """small/: 2000 pictures of 32 x 24 in 20 directories; mid/: the 64 of 1024 x 768;
    ppm/: the same 64 as PPM, for mogrify."""
    for sub in ("small", "mid", "ppm"):
        shutil.rmtree(os.path.join(work, sub), ignore_errors=True)
    for i in range(2000):
        d = os.path.join(work, "small", f"d{i // 100:02}")
        os.makedirs(d, exist_ok=True)
        shutil.copyfile(os.path.join(work, f"t{i % 200}.b1"), os.path.join(d, f"s{i}.b1"))
    for sub, ext in (("mid", "b1"), ("ppm", "ppm")):
        os.makedirs(os.path.join(work, sub))
        for i in range(64):
            shutil.copyfile(os.path.join(work, f"b{i}.{ext}"), os.path.join(work, sub, f"b{i}.{ext}"))


def figures(work, binaries, rounds, cpus=None):
    """Rows (name, dralk-batch seconds, other seconds, ratio, goal) for run.py, with the
    peak memory of dralk-batch printed on its own. binaries: {"dralk": path} at least;
    dralk-batch is built where it is not given. cpus: a taskset list for every command."""
    dralk = os.path.abspath(os.path.join(work, binaries["dralk"]))
    batch = os.path.abspath(binaries.get("dralk-batch") or build_batch())
    bin_dir = os.path.join(work, "batch-bin")
    os.makedirs(bin_dir, exist_ok=True)
    for b in (dralk, batch):
        shutil.copy(b, bin_dir)
    env = dict(os.environ, PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    on = ["taskset", "-c", cpus] if cpus else []
    lay_out(work)
    rows = []

    def figure(name, m, ours, theirs, goal):
        a, b = m[ours][0], m[theirs][0]
        rows.append((name, a, b, a / b, goal))

    where = f" (taskset -c {cpus})" if cpus else ""
    m = alternate({"batch": on + ["dralk-batch", "small"],
                   "xargs": on + ["sh", "-c", XARGS_DRALK.format(dir="small")]}, work, env, rounds)
    figure("2000 x 32x24: dralk-batch / xargs of dralk" + where, m, "batch", "xargs", 0.25)

    copy = "find mid -name '*.bmp' -print0 | xargs -0 -P\"$(nproc)\" -I@ cp @ @.copy"
    m = alternate({"batch": on + ["dralk-batch", "mid"],
                   "xargs": on + ["sh", "-c", XARGS_DRALK.format(dir="mid")],
                   "cp": on + ["sh", "-c", copy],
                   "mogrify": on + ["sh", "-c", "mogrify -format bmp ppm/*.ppm"]}, work, env, rounds)
    figure("64 x 1024x768: dralk-batch / xargs of dralk" + where, m, "batch", "xargs", 0.80)
    figure("  the same: dralk-batch / xargs of cp of its BMP", m, "batch", "cp", 1.0)
    figure("  the same: dralk-batch / mogrify -format bmp", m, "batch", "mogrify", 0.25)

    # Memory: dralk-batch with as many jobs as processors, against a picture's share as
    # run.py counts it for dralk: 2 bytes a pixel and its input (the largest of the 64).
    jobs = len(os.sched_getaffinity(0)) if not cpus else int(subprocess.run(
        on + ["nproc"], capture_output=True, text=True, check=True).stdout)
    one = 2 * 1024 * 768 + max(os.path.getsize(os.path.join(work, "mid", f"b{i}.b1"))
                               for i in range(64))
    many = alternate({"many": on + ["dralk-batch", "-j", str(jobs), "mid"]}, work, env, 3)["many"][1]
    budget = jobs * one + (16 << 20)
    ok = "ok" if many * 1024 <= budget else "MISSED"
    print(f"peak RSS of dralk-batch -j {jobs} / ({jobs} x (2 B a pixel + input) + 16 MiB){where}: "
          f"{many / 1024:.1f} MiB / {budget / 2**20:.1f} MiB = {many * 1024 / budget:.3f} "
          f"(goal 1.00) {ok}")
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--cpus", help="run every command under taskset -c CPUS")
    parser.add_argument("--keep", help="work in this directory and keep it")
    args = parser.parse_args()
    work = args.keep or tempfile.mkdtemp(prefix="dralk-batch-bench-")
    os.makedirs(work, exist_ok=True)
    batch = build_batch()
    shutil.copy(os.path.join(BUILD, "dralk"), os.path.join(work, "dralk"))
    if not os.path.exists(os.path.join(work, "b63.ppm")):
        subprocess.run([os.path.join(BUILD, "bench", "make_bench_inputs"), work], check=True)
    rows = figures(work, {"dralk": "dralk", "dralk-batch": batch}, args.rounds, args.cpus)
    print(f"{'figure':<58} {'batch':>10} {'other':>10} {'ratio':>7} {'goal':>6}")
    for name, a, b, ratio, goal in rows:
        verdict = "ok" if ratio <= goal else "MISSED"
        print(f"{name:<58} {a * 1000:>8.1f}ms {b * 1000:>8.1f}ms {ratio:>7.3f} {goal:>6.2f}  {verdict}")
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
