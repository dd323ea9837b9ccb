#!/usr/bin/env python3
"""Reading a set through to check it: restore --test against dar -t and gzip -t.

    test_speed.py BUILD_DIR

The corpus is written once by each tool to 1.44 MB volumes, with the same commands as the
whole runs (whole_runs.py): our backup to floppy images, dar with slices and lz4, and tar |
gzip -6 | split. Then each reads its archive through and checks every file, QV_BENCH_REPS
times (default 11), and the best time counts. Our restore of the same set into a scratch folder
is timed beside it, so that --test can be held against a restore less the writes.

The last lines are "ratio test-<peer> <x>": the peer's best time over ours (above 1: we are
faster). Environment as for whole_runs.py (QV_BENCH_CORPUS, QV_BENCH_CPUS, QV_BENCH_WORK).
"""
import atexit
import os
import shutil
import sys
import tempfile

import whole_runs as runs

KIND = "1.44M"


def main():
    if len(sys.argv) != 2:
        runs.fail("usage: test_speed.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    repetitions = int(os.environ.get("QV_BENCH_REPS", "11"))
    corpus = runs.ensure_corpus(os.path.abspath(os.environ.get("QV_BENCH_CORPUS", "/tmp/bench-corpus")))
    scratch = os.environ.get("QV_BENCH_WORK") or tempfile.mkdtemp(prefix="qv-test-speed-", dir="/tmp")
    os.makedirs(scratch, exist_ok=True)
    if "QV_BENCH_WORK" not in os.environ:
        atexit.register(shutil.rmtree, scratch, True)
    tools = {tool.name: tool for tool in runs.make_tools(build, scratch)}
    ours, dar, gzip = tools["ours"], tools["dar -zlz4"], tools["tar|gzip-6|split"]
    if ours.check is None:
        runs.fail("restore has no --test")
    # dar reads its slices through, checking every file's CRC, and writes nothing.
    dar.check = lambda out, kind: (["dar", "-t", os.path.join(out, "set"), "-Q"], False)

    print("== reading sets through to check them (test_speed.py) ==")
    sys.stdout.flush()
    runs.warm(corpus)
    source_bytes, files = runs.tree_bytes(corpus)
    best = {}
    for tool in (ours, dar, gzip):
        out = runs.fresh(os.path.join(scratch, "volumes", tool.name.replace(" ", "").replace("|", "-")))
        command, shell = tool.create(corpus, out, KIND)
        runs.timed(command, scratch, shell)
        command, shell = tool.check(out, KIND)
        best[tool.name] = min(runs.timed(command, scratch, shell)[0] for _ in range(repetitions))
        if tool is ours:
            target = os.path.join(scratch, "restored")
            restores = []
            for _ in range(repetitions):
                runs.fresh(target)
                command, shell = ours.extract(out, target, KIND)
                restores.append(runs.timed(command, scratch, shell)[0])
            best["ours restore"] = min(restores)
            shutil.rmtree(target, ignore_errors=True)
        shutil.rmtree(out, ignore_errors=True)

    print(f"reading the corpus through, {KIND} volumes: {source_bytes / runs.MEGABYTE:.1f} MB in {files} files")
    print(f"{'tool':<28} {'best s':>8} {'MB/s':>8}")
    for name, label in (("ours", "restore --test"), ("ours restore", "restore (writes the files)"),
                        ("dar -zlz4", "dar -t"), ("tar|gzip-6|split", "gzip -t")):
        print(f"{label:<28} {best[name]:>8.3f} {source_bytes / runs.MEGABYTE / best[name]:>8.1f}")
    print(f"(best of {repetitions} runs; restore --test takes {best['ours'] / best['ours restore'] * 100:.0f}% "
          f"of a restore's time)")
    print()
    print(f"ratio test-dar {best['dar -zlz4'] / best['ours']:.2f}")
    print(f"ratio test-gzip {best['tar|gzip-6|split'] / best['ours']:.2f}")


if __name__ == "__main__":
    main()
