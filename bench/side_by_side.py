#!/usr/bin/env python3
"""Two or more builds of our programs timed side by side, for an A/B of a change.

    side_by_side.py NAME=BUILD_DIR NAME=BUILD_DIR ...

Backs up and restores a tree of one file (start-up), the corpus and the 10,000 small files with
each build in turn, round after round, so that every build meets the same load; tar -M is
timed beside them on the same trees. Prints the best wall time of each step and the machine's
load before and after, since a side-by-side figure means little without it.

Environment: QV_BENCH_REPS (rounds, default 7), QV_BENCH_CASES (default "one,corpus,small"),
and QV_BENCH_CORPUS, QV_BENCH_CPUS as for whole_runs.py.
"""
import os
import shutil
import sys
import tempfile

import whole_runs as runs

KIND = "1.44M"


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    builds = [argument.split("=", 1) for argument in sys.argv[1:]]
    if not builds or any(len(build) != 2 for build in builds):
        runs.fail("usage: side_by_side.py NAME=BUILD_DIR NAME=BUILD_DIR ...")
    repetitions = int(os.environ.get("QV_BENCH_REPS", "7"))
    cases = os.environ.get("QV_BENCH_CASES", "one,corpus,small").split(",")
    corpus_root = os.path.abspath(os.environ.get("QV_BENCH_CORPUS", "/tmp/bench-corpus"))
    scratch = tempfile.mkdtemp(prefix="qv-side-", dir="/tmp")
    try:
        corpus = runs.ensure_corpus(corpus_root)
        small = runs.ensure_small_files(os.path.join(os.path.dirname(corpus_root), "bench-small-files"))
        trees = {"corpus": corpus, "small": small, "one": runs.one_file_tree(corpus, scratch)}
        tools = [(name, runs.make_tools(os.path.abspath(path), scratch)[0]) for name, path in builds]
        tools.append(("tar -M", runs.make_tools(os.path.abspath(builds[0][1]), scratch)[1]))
        print(f"load before: {load()}")
        for case in cases:
            runs.warm(trees[case])
            best = {}
            for _ in range(repetitions):
                for name, tool in tools:
                    row, = runs.measure([tool], trees[case], KIND, scratch, 1)
                    for step in ("create", "extract"):
                        best[name, step] = min(best.get((name, step), 1e9), row[step][0])
            for step in ("create", "extract"):
                print(f"{case:<7} {step:<8} " +
                      "  ".join(f"{name} {best[name, step] * 1000:8.1f} ms" for name, _ in tools))
            sys.stdout.flush()
        print(f"load after: {load()} (best of {repetitions} rounds)")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
