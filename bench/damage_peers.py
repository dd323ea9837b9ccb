#!/usr/bin/env python3
"""Damaged volumes, side by side with the multi-volume tools people use instead.

    damage_peers.py BUILD_DIR

Writes the corpus to 1.44 MB volumes with ours, tar -M, dar -s -zlz4 and zip -s (the tools and
their command lines of whole_runs.py), then restores copies damaged four ways: 64 KiB zeroed in
the middle of volume 5, volume 5 deleted, the last volume cut in half, and volume 5 replaced by
volume 5 of another set (the corpus less its include folder and with a line more in every file,
written by the same tool). For each tool and case: files identical, wrong (other bytes under
the file's own name), missing, named (a missing or wrong file whose path the tool's output
gives), and the exit status. For ours also the lines that count losses by disk where no name
can be given, and the files the damage touches: those with a byte of their record, data or
trailer in what was damaged, as the set's own layout places them (another tool's volumes hold
other files, so the rows differ by layout as well).

A run is stopped after TIME_LIMIT seconds (exit 124: the tool did not end on its own). The last
lines are "target <case> <ours identical> <best peer identical> met|missed" and
"target <case>-no-wrong <ours wrong> 0 met|missed".

Environment: QV_BENCH_CORPUS (default /tmp/bench-corpus), QV_BENCH_WORK (scratch folder,
default a new one in /tmp), QV_DAMAGE_TOOLS (a comma list of the tools to run, default all).
"""
import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "interop"))
import whole_runs  # noqa: E402  the tools and the corpus live there
import qv_reader  # noqa: E402  reads our volumes from the format alone

KIND = "1.44M"
DAMAGED_VOLUME = 5
ZEROED_BYTES = 64 * 1024
TIME_LIMIT = 120
PEERS = ("tar -M", "dar -zlz4", "zip -s")
OUTPUT_KEPT = 32 * 1024 * 1024


def run(command, shell, scratch):
    """Exit status and output of one command. The output goes to a file, of which only the
    first OUTPUT_KEPT bytes are read: a tool that cannot find its next volume may repeat its
    complaint until the time limit."""
    argv = ["timeout", str(TIME_LIMIT)] + (["sh", "-c", command] if shell else command)
    path = os.path.join(scratch, "output.txt")
    with open(path, "wb") as out:
        status = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT).returncode
    with open(path, "rb") as f:
        output = f.read(OUTPUT_KEPT).decode(errors="replace")
    os.remove(path)
    return status, output


def corpus_files(tree):
    files = []
    for folder, _, names in os.walk(tree):
        for name in names:
            files.append(os.path.relpath(os.path.join(folder, name), tree))
    return sorted(files)


def tally(tree, copy, files, output):
    """Identical, wrong, missing and named counts of one restore. Names that differ only in
    case are one name on a DOS disk: a file whose lower-case twin came back equal counts too."""
    identical = wrong = missing = named = 0
    for relative in files:
        original = os.path.join(tree, relative)
        restored = os.path.join(copy, relative)
        with open(original, "rb") as f:
            want = f.read()
        got = None
        if os.path.isfile(restored):
            with open(restored, "rb") as f:
                got = f.read()
        if got == want:
            identical += 1
            continue
        if got is None:
            missing += 1
        else:
            wrong += 1
        if relative in output:
            named += 1
    return identical, wrong, missing, named


def in_order(names):
    """Volume files in the order a tool writes them: by the number in their names
    (set.2.dar before set.10.dar), a name without one (zip's last piece, set.zip) last."""
    def key(name):
        digits = re.findall(r"\d+", name)
        return (0, int(digits[-1])) if digits else (1, 0)
    return sorted(names, key=key)


def our_extents(out):
    """Where each file of our set lies: for every record but the log's, the (volume, begin, end)
    byte ranges of the data files its record, data and trailer take, from the index on."""
    volumes = [qv_reader.Volume(os.path.join(out, name), qv_reader.DEFAULT_DISK_MARK)
               for name in in_order(os.listdir(out)) if name.endswith(".img")]
    extents = []
    for volume in volumes:
        entries = volume.index[:-1]  # the marker ends it
        if extents and entries:
            extents[-1].append((volume.number, 0, entries[0]))
        elif extents:
            extents[-1].append((volume.number, 0, len(volume.data)))
        for i, at in enumerate(entries):
            end = entries[i + 1] if i + 1 < len(entries) else len(volume.data)
            extents.append([(volume.number, at, end)])
    first_data = {v.number: v.first_data_sector * qv_reader.SECTOR_BYTES for v in volumes}
    return extents[:-1], first_data


def damaged_ranges(tool, out, case):
    """The (volume, begin, end) image byte ranges a case damages on our volumes."""
    volumes = in_order(tool.volumes(out))
    if case == "zeroed":
        middle = os.path.getsize(os.path.join(out, volumes[DAMAGED_VOLUME - 1])) // 2 // 512 * 512
        return [(DAMAGED_VOLUME, middle, middle + ZEROED_BYTES)]
    if case in ("deleted", "stranger"):
        return [(DAMAGED_VOLUME, 0, float("inf"))]
    size = os.path.getsize(os.path.join(out, volumes[-1]))
    return [(len(volumes), size // 2 // 512 * 512, float("inf"))]


def touched_files(tool, pristine, case):
    """How many files of our set the case's damage touches."""
    extents, first_data = our_extents(pristine)
    damaged = damaged_ranges(tool, pristine, case)

    def hit(volume, begin, end):
        at = first_data[volume]
        return any(volume == v and at + begin < stop and start < at + end for v, start, stop in damaged)
    return sum(1 for extent in extents if any(hit(*piece) for piece in extent))


def damage(tool, out, case, other):
    volumes = in_order(tool.volumes(out))
    if case == "zeroed":
        path = os.path.join(out, volumes[DAMAGED_VOLUME - 1])
        middle = os.path.getsize(path) // 2 // 512 * 512
        with open(path, "r+b") as f:
            f.seek(middle)
            f.write(bytes(ZEROED_BYTES))
    elif case == "deleted":
        os.remove(os.path.join(out, volumes[DAMAGED_VOLUME - 1]))
    elif case == "last cut":
        path = os.path.join(out, volumes[-1])
        os.truncate(path, os.path.getsize(path) // 2 // 512 * 512)
    elif case == "stranger":
        name = volumes[DAMAGED_VOLUME - 1]
        stranger = os.path.join(other, in_order(tool.volumes(other))[DAMAGED_VOLUME - 1])
        with open(stranger, "rb") as a, open(os.path.join(out, name), "rb") as b:
            if a.read() == b.read():
                whole_runs.fail(f"{tool.name}: volume {DAMAGED_VOLUME} of the other set is the same as the set's own")
        shutil.copyfile(stranger, os.path.join(out, name))


def main():
    if len(sys.argv) != 2:
        whole_runs.fail("usage: damage_peers.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    for program in ("tar", "dar", "zip", "unzip", "timeout"):
        if shutil.which(program) is None:
            whole_runs.fail(f"{program} is not installed")
    corpus_root = os.path.abspath(os.environ.get("QV_BENCH_CORPUS", "/tmp/bench-corpus"))
    tree = whole_runs.ensure_corpus(corpus_root)
    own_scratch = "QV_BENCH_WORK" not in os.environ
    scratch = os.environ.get("QV_BENCH_WORK") or tempfile.mkdtemp(prefix="qv-damage-", dir="/tmp")
    os.makedirs(scratch, exist_ok=True)
    if own_scratch:
        atexit.register(shutil.rmtree, scratch, True)
    # Another set: the corpus less its headers, large enough for five volumes of every tool, and
    # a line longer in every file, so that its volume 5 differs from the corpus's whatever order
    # a tool writes the folders in (a tool that writes the headers last would otherwise write
    # the same bytes up to them).
    stranger_tree = os.path.join(scratch, "stranger")
    for part in sorted(os.listdir(tree)):
        if part != "include":
            shutil.copytree(os.path.join(tree, part), os.path.join(stranger_tree, part))
    for folder, _, names in os.walk(stranger_tree):
        for name in names:
            with open(os.path.join(folder, name), "ab") as f:
                f.write(b"another set\n")
    chosen = os.environ.get("QV_DAMAGE_TOOLS")
    wanted = chosen.split(",") if chosen else ["ours", *PEERS]
    tools = [t for t in whole_runs.make_tools(build, scratch) if t.name in wanted]
    files = corpus_files(tree)
    cases = ("zeroed", "deleted", "last cut", "stranger")
    rows = {}
    for tool in tools:
        pristine = whole_runs.fresh(os.path.join(scratch, "pristine"))
        other = whole_runs.fresh(os.path.join(scratch, "other"))
        for source, out in ((tree, pristine), (stranger_tree, other)):
            command, shell = tool.create(source, out, KIND)
            status, output = run(command, shell, scratch)
            if status != 0:
                whole_runs.fail(f"{tool.name} could not write its volumes ({status}): {output[-2000:]}")
        for case in cases:
            out = os.path.join(scratch, "damaged")
            shutil.rmtree(out, ignore_errors=True)
            shutil.copytree(pristine, out)
            damage(tool, out, case, other)
            target = whole_runs.fresh(os.path.join(scratch, "target"))
            command, shell = tool.extract(out, target, KIND)
            status, output = run(command, shell, scratch)
            identical, wrong, missing, named = tally(tree, tool.extracted(target, tree), files, output)
            counted = [line for line in output.splitlines() if "cannot be named" in line or "passed over" in line]
            touched = touched_files(tool, pristine, case) if tool.name == "ours" else None
            rows[(tool.name, case)] = (identical, wrong, missing, named, status, counted, touched)
            # Each row as soon as it is known, so that a long run shows where it stands.
            print(f"row {case:<10} {tool.name:<10} {identical:>9} {wrong:>6} {missing:>8} {named:>6} {status:>5}"
                  f" {'-' if touched is None else touched:>7}", flush=True)
        shutil.rmtree(os.path.join(scratch, "damaged"), ignore_errors=True)
        shutil.rmtree(os.path.join(scratch, "target"), ignore_errors=True)

    print(f"== damaged volumes: {len(files)} files to {KIND} volumes ==")
    print(f"{'case':<10} {'tool':<10} {'identical':>9} {'wrong':>6} {'missing':>8} {'named':>6} {'exit':>5}"
          f" {'touched':>7}")
    for case in cases:
        for tool in tools:
            identical, wrong, missing, named, status, _, touched = rows[(tool.name, case)]
            print(f"{case:<10} {tool.name:<10} {identical:>9} {wrong:>6} {missing:>8} {named:>6} {status:>5}"
                  f" {'-' if touched is None else touched:>7}")
    for case in cases:
        if ("ours", case) not in rows:
            continue
        identical, wrong, missing, _, _, counted, touched = rows[("ours", case)]
        for line in counted:
            print(f"ours, {case}: counted: {line}")
        # Every file the damage does not touch comes back: the losses are the layout's.
        untouched_lost = len(files) - touched - identical
        print(f"ours, {case}: {touched} files touched, {len(files) - identical} not identical, "
              f"{max(untouched_lost, 0)} untouched ones lost")
    for case in cases:
        if ("ours", case) not in rows or not any((peer, case) in rows for peer in PEERS):
            continue
        ours = rows[("ours", case)]
        best = max(rows[(peer, case)][0] for peer in PEERS if (peer, case) in rows)
        print(f"target {case.replace(' ', '-')} {ours[0]} {best} {'met' if ours[0] >= best else 'missed'}")
        print(f"target {case.replace(' ', '-')}-no-wrong {ours[1]} 0 {'met' if ours[1] == 0 else 'missed'}")


if __name__ == "__main__":
    main()
