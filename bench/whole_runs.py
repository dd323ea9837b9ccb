#!/usr/bin/env python3
"""Whole backups and restores, side by side with the multi-volume tools people use instead.

    whole_runs.py BUILD_DIR

Measures, in one run and on the same data, our backup to floppy images and our restore from
them against tar -M, dar with slices, split zip archives and tar | gzip | split: create and
extract MB/s (MB of source per second of wall time, median of several repetitions with the
spread), volumes used and peak resident memory (the largest process of the run, from
/usr/bin/time -v). Three data sets: the corpus to 1.44 MB volumes, the corpus to 720 KB
volumes, and 10,000 small generated files to 1.44 MB volumes (per-file cost). Then the peak
memory of our programs at one and four times the corpus, and the disks a set uses against what
its stream alone needs.

The last lines are "ratio <name> <ours/peer>" (above 1: we are faster) and
"target <name> <value> <limit> met|missed", so that a script can read them. Targets compare
the best of the repetitions; every command runs pinned to the same two processors (a pipeline
or a helper thread may use both), so that the tools meet the same machine.

Environment: QV_BENCH_REPS (repetitions, default 11), QV_BENCH_CORPUS (default
/tmp/bench-corpus), QV_BENCH_WORK (scratch folder, default a new one in /tmp),
QV_BENCH_SCALE=0 skips the four-times-corpus run, QV_BENCH_CPUS the processors to pin to
(default the last two this process may use; "none" runs unpinned).
"""
import atexit
import filecmp
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS_SCRIPTS = [
    os.path.join(REPOSITORY, "..", "shared", "bench", "make-corpus.sh"),
    "/work/shared/bench/make-corpus.sh",
]
MEGABYTE = 1e6
SMALL_FILE_COUNT = 10000
SMALL_FOLDERS = 100
SMALL_SEED = 0x2545F491
SMALL_VERSION = "1"  # bump when the generator changes, so old trees are made again
# Bytes the data file of a full volume holds (the layout's fixed overhead taken off).
FULL_VOLUME_DATA = {"1.44M": 1453418, "720K": 725866}
VOLUME_KIB = {"1.44M": 1440, "720K": 720}
# Records one volume index holds: 3-byte entries after its 16-byte head, and an end mark.
RECORDS_PER_VOLUME = (4096 - 16) // 3 - 1
DISK_MARGIN = 0.03
RSS_LIMIT_KIB = 16 * 1024
RSS_GROWTH_LIMIT = 1.1
# Whole-run targets: a one-file run takes at most START_UP_LIMIT times tar's; the others are
# the least peer time over ours.
START_UP_LIMIT = 2.0
BACKUP_OVER_DAR = 1.5
RESTORE_OVER_GZIP = 2.0
TEST_OVER_GZIP_T = 2.0


def pinning():
    """The taskset prefix that pins a command to the benchmark's processors."""
    wanted = os.environ.get("QV_BENCH_CPUS")
    if wanted == "none" or shutil.which("taskset") is None:
        return []
    if not wanted:
        wanted = ",".join(str(cpu) for cpu in sorted(os.sched_getaffinity(0))[-2:])
    return ["taskset", "-c", wanted]


PIN = pinning()


def fail(message):
    print(f"whole_runs: {message}", file=sys.stderr)
    sys.exit(1)


def tree_bytes(root):
    total = files = 0
    for folder, _, names in os.walk(root):
        for name in names:
            total += os.lstat(os.path.join(folder, name)).st_size
            files += 1
    return total, files


def warm(root):
    for folder, _, names in os.walk(root):
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                while f.read(1 << 20):
                    pass


def ensure_corpus(corpus):
    tree = os.path.join(corpus, "tree")
    if os.path.isdir(tree) and os.path.exists(os.path.join(corpus, "MANIFEST.sha256")):
        return tree
    for script in CORPUS_SCRIPTS:
        if os.path.exists(script):
            subprocess.run(["sh", script, corpus], check=True)
            return tree
    fail("no corpus and no make-corpus.sh beside the repository or in /work/shared/bench")


class Xorshift:
    """A fixed generator, so the small files are the same on every machine and Python."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF or 1

    def next(self):
        x = self.state
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        self.state = x
        return x


WORDS = (b"backup disk volume file record track sector cluster label index stream "
         b"restore copy folder name date time size byte block table entry count").split()


def ensure_small_files(root):
    """10,000 text files of 32 to 4,095 bytes in 100 folders, with DOS names."""
    marker = os.path.join(root, "VERSION")
    tree = os.path.join(root, "tree")
    if os.path.exists(marker) and open(marker).read() == SMALL_VERSION:
        return tree
    shutil.rmtree(root, ignore_errors=True)
    random = Xorshift(SMALL_SEED)
    per_folder = SMALL_FILE_COUNT // SMALL_FOLDERS
    for folder in range(SMALL_FOLDERS):
        path = os.path.join(tree, f"D{folder:03d}")
        os.makedirs(path)
        for index in range(per_folder):
            size = 32 + random.next() % 4064
            body = bytearray()
            while len(body) < size:
                body += WORDS[random.next() % len(WORDS)]
                body += b"\r\n" if random.next() % 8 == 0 else b" "
            name = os.path.join(path, f"F{index:04d}.TXT")
            with open(name, "wb") as f:
                f.write(body[:size])
            os.utime(name, (946684800, 946684800))
    with open(marker, "w") as f:
        f.write(SMALL_VERSION)
    return tree


def timed(command, scratch, shell=False, may_fail=False):
    """Wall seconds and peak resident KiB of one command, which must succeed (else, when it
    may fail, None)."""
    report = os.path.join(scratch, "time.txt")
    argv = PIN + ["/usr/bin/time", "-v", "-o", report]
    argv += ["sh", "-c", command] if shell else command
    start = time.perf_counter()
    result = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if result.returncode != 0 and may_fail:
        return None
    if result.returncode != 0:
        shown = command if shell else " ".join(command)
        fail(f"'{shown}' failed ({result.returncode}): {result.stderr.decode(errors='replace')[-2000:]}")
    rss = 0
    with open(report) as f:
        for line in f:
            if "Maximum resident set size" in line:
                rss = int(line.split(":")[1])
    return seconds, rss


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def same_tree(original, copy):
    """Every file of original is in copy with the same bytes. Names that differ only in case
    are one name on a DOS disk, so of such a group one copy, equal to one of them, is enough."""
    groups = {}
    for folder, _, names in os.walk(original):
        for name in names:
            relative = os.path.relpath(os.path.join(folder, name), original)
            groups.setdefault(relative.lower(), []).append(relative)
    wrong = []
    for members in groups.values():
        present = [m for m in members if os.path.isfile(os.path.join(copy, m))]
        equal = any(filecmp.cmp(os.path.join(original, m), os.path.join(copy, p), shallow=False)
                    for m in members for p in present)
        if not equal or (len(members) == 1 and present != members):
            wrong.append(members[0])
    if wrong:
        fail(f"{len(wrong)} files of {original} are missing or differ in {copy}: {wrong[:5]}")


class Tool:
    """One way of writing a tree to volumes and reading it back."""

    def __init__(self, name, create, extract, volumes, extracted, fallback=None, check=None):
        self.name = name
        self.check = check          # (out folder, kind) -> (command, shell): reads the set through
        self.create = create        # (tree, out folder, kind) -> (command, shell)
        self.extract = extract      # (out folder, target, kind) -> (command, shell)
        self.volumes = volumes      # out folder -> list of volume files
        self.extracted = extracted  # (target, tree) -> where the copy of tree lands
        # When the volumes cannot be read back: (tree, out folder) -> untimed command that
        # writes an unsplit archive, and (out folder, target) -> the timed extraction from it.
        self.fallback = fallback


def sh_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def make_tools(build, scratch):
    backup = os.path.join(build, "bin", "backup")
    restore = os.path.join(build, "bin", "restore")
    new_volume = os.path.join(scratch, "tar-new-volume.sh")
    with open(new_volume, "w") as f:
        f.write('#!/bin/bash\n'
                'printf "%s/vol%03d.tar\\n" "$(dirname "$TAR_ARCHIVE")" "$TAR_VOLUME" >&$TAR_FD\n')
    os.chmod(new_volume, 0o755)

    def listing(prefix, suffix=""):
        return lambda out: sorted(n for n in os.listdir(out) if n.startswith(prefix) and n.endswith(suffix))

    def ours_create(tree, out, kind):
        return [backup, "--yes", "-d", "A", "-t", kind, "--disks", os.path.join(out, "disk%03d.img"),
                tree], False

    def ours_extract(out, target, kind):
        return [restore, "--yes", "-d", "A", "-t", kind, "--disks", os.path.join(out, "disk%03d.img"),
                "--to", target], False

    def ours_check(out, kind):
        return [restore, "--yes", "-d", "A", "-t", kind, "--disks", os.path.join(out, "disk%03d.img"),
                "--test"], False

    help_text = subprocess.run([restore, "--help"], capture_output=True, text=True).stdout
    restore_tests = "--test" in help_text

    def tar_create(tree, out, kind):
        return ["tar", "-c", "-M", "-L", str(VOLUME_KIB[kind]), "-F", new_volume,
                "-f", os.path.join(out, "vol001.tar"), "-C", os.path.dirname(tree),
                os.path.basename(tree)], False

    def tar_extract(out, target, kind):
        return ["tar", "-x", "-M", "-F", new_volume, "-f", os.path.join(out, "vol001.tar"),
                "-C", target], False

    def dar_create(tree, out, kind):
        return ["dar", "-c", os.path.join(out, "set"), "-R", tree, "-s", f"{VOLUME_KIB[kind]}k",
                "-zlz4", "-Q", "-w"], False

    def dar_extract(out, target, kind):
        return ["dar", "-x", os.path.join(out, "set"), "-R", target, "-Q", "-w", "-O"], False

    def zip_create(tree, out, kind):
        return (f"cd {sh_quote(os.path.dirname(tree))} && zip -q -r -s {VOLUME_KIB[kind]}k "
                f"{sh_quote(os.path.join(out, 'set.zip'))} {sh_quote(os.path.basename(tree))}"), True

    def zip_extract(out, target, kind):
        # unzip reads no split archive: join the pieces first, as a user must.
        joined = os.path.join(target, "..", "joined.zip")
        return (f"zip -q -s 0 {sh_quote(os.path.join(out, 'set.zip'))} --out {sh_quote(joined)} && "
                f"unzip -q {sh_quote(joined)} -d {sh_quote(target)} && rm -f {sh_quote(joined)}"), True

    # Debian's zip writes a member that spans three or more pieces so that neither zip -s 0
    # nor zip -FF can read it back; unzip then reads an unsplit archive of the same tree.
    def zip_unsplit(tree, out):
        return (f"cd {sh_quote(os.path.dirname(tree))} && zip -q -r {sh_quote(os.path.join(out, 'unsplit.zip'))} "
                f"{sh_quote(os.path.basename(tree))}"), True

    def zip_unsplit_extract(out, target):
        return f"unzip -q {sh_quote(os.path.join(out, 'unsplit.zip'))} -d {sh_quote(target)}", True

    def gzip_create(tree, out, kind):
        return (f"tar -cf - -C {sh_quote(os.path.dirname(tree))} {sh_quote(os.path.basename(tree))} "
                f"| gzip -6 | split -b {VOLUME_KIB[kind]}k -a 3 -d - {sh_quote(os.path.join(out, 'part.'))}"), True

    def gzip_extract(out, target, kind):
        return (f"cat {sh_quote(os.path.join(out, 'part.'))}* | gzip -dc | tar -xf - -C {sh_quote(target)}"), True

    def gzip_check(out, kind):
        return f"cat {sh_quote(os.path.join(out, 'part.'))}* | gzip -t", True

    def under_name(target, tree):
        return os.path.join(target, os.path.basename(tree))

    return [
        Tool("ours", ours_create, ours_extract, listing("disk", ".img"),
             lambda target, tree: target + os.path.abspath(tree), check=ours_check if restore_tests else None),
        Tool("tar -M", tar_create, tar_extract, listing("vol", ".tar"), under_name),
        Tool("dar -zlz4", dar_create, dar_extract, listing("set.", ".dar"), lambda target, tree: target),
        Tool("zip -s", zip_create, zip_extract, listing("set.z"), under_name,
             (zip_unsplit, zip_unsplit_extract)),
        Tool("tar|gzip-6|split", gzip_create, gzip_extract, listing("part."), under_name, check=gzip_check),
    ]


def measure_once(tool, tree, kind, scratch, samples, verify):
    """One create, extract (and check) by the tool, added to its samples."""
    out = os.path.join(scratch, "volumes")
    target = os.path.join(scratch, "extracted")
    fresh(out)
    fresh(target)
    command, shell = tool.create(tree, out, kind)
    seconds, rss = timed(command, scratch, shell)
    samples["create"].append(seconds)
    samples["create_rss"].append(rss)
    volumes = tool.volumes(out)
    measured = None
    if not samples["unsplit"]:
        command, shell = tool.extract(out, target, kind)
        measured = timed(command, scratch, shell, may_fail=tool.fallback is not None)
    if measured is None:
        samples["unsplit"] = True
        fresh(target)
        command, shell = tool.fallback[0](tree, out)
        timed(command, scratch, shell)
        command, shell = tool.fallback[1](out, target)
        measured = timed(command, scratch, shell)
    seconds, rss = measured
    samples["extract"].append(seconds)
    samples["extract_rss"].append(rss)
    if tool.check is not None:
        command, shell = tool.check(out, kind)
        samples["check"].append(timed(command, scratch, shell)[0])
    if verify:
        same_tree(tree, tool.extracted(target, tree))
    samples["volumes"] = len(volumes)
    if tool.name == "ours":
        samples["data_files"] = [data_file_size(os.path.join(out, v)) for v in volumes]
        samples["stream"] = sum(samples["data_files"])
    shutil.rmtree(target, ignore_errors=True)


def measure(tools, tree, kind, scratch, repetitions, verify=True):
    """Every tool's samples, the tools taking turns in each round, so that a host whose speed
    changes during the run slows them alike."""
    rows = [{"create": [], "extract": [], "check": [], "create_rss": [], "extract_rss": [],
             "unsplit": False} for _ in tools]
    for repetition in range(repetitions):
        for tool, row in zip(tools, rows):
            measure_once(tool, tree, kind, scratch, row, verify and repetition == 0)
    for row in rows:
        row["create_rss"] = statistics.median(row["create_rss"])
        row["extract_rss"] = statistics.median(row["extract_rss"])
    return rows


def data_file_size(image):
    """Size of the volume's data file: root directory entry 1 of the FAT12 image."""
    with open(image, "rb") as f:
        boot = f.read(512)
        sector_bytes, = struct.unpack_from("<H", boot, 11)
        reserved, = struct.unpack_from("<H", boot, 14)
        fats = boot[16]
        fat_sectors, = struct.unpack_from("<H", boot, 22)
        f.seek((reserved + fats * fat_sectors) * sector_bytes + 32)
        entry = f.read(32)
    return struct.unpack_from("<I", entry, 28)[0]


def spread(samples):
    middle = statistics.median(samples)
    return (max(samples) - min(samples)) / 2 / middle * 100 if middle else 0.0


def one_file_tree(tree, scratch):
    """A tree holding only the smallest file of tree (the first by name of those), at the same
    depth."""
    candidates = [os.path.join(folder, name) for folder, _, names in os.walk(tree) for name in names
                  if os.path.isfile(os.path.join(folder, name))
                  and not os.path.islink(os.path.join(folder, name))]
    first = min(candidates, key=lambda path: (os.path.getsize(path), path))
    one = fresh(os.path.join(scratch, "one-file", os.path.basename(tree)))
    relative = os.path.relpath(first, tree)
    os.makedirs(os.path.join(one, os.path.dirname(relative)), exist_ok=True)
    shutil.copy2(first, os.path.join(one, relative))
    return one


def per_file_overhead(row, step, files):
    return (statistics.median(row[step]) - row["start"][step]) / (files - 1) * 1e6


def print_table(title, rows, source_bytes, files, per_file):
    print(f"\n{title}: {source_bytes / MEGABYTE:.1f} MB in {files} files")
    if per_file:
        header = (f"{'tool':<18} {'create MB/s':>14} {'extract MB/s':>14} {'create us/file':>15} "
                  f"{'extract us/file':>16} {'less start-up':>19} {'volumes':>8} {'create RSS':>11} "
                  f"{'extract RSS':>12}")
    else:
        header = (f"{'tool':<18} {'create MB/s':>14} {'extract MB/s':>14} {'volumes':>8} "
                  f"{'create RSS':>11} {'extract RSS':>12}")
    print(header)
    for name, row in rows:
        create = source_bytes / MEGABYTE / statistics.median(row["create"])
        extract = source_bytes / MEGABYTE / statistics.median(row["extract"])
        line = (f"{name:<18} {create:>8.1f} ±{spread(row['create']):>3.0f}% "
                f"{extract:>8.1f} ±{spread(row['extract']):>3.0f}% ")
        if per_file:
            line += (f"{statistics.median(row['create']) / files * 1e6:>15.1f} "
                     f"{statistics.median(row['extract']) / files * 1e6:>16.1f} "
                     f"{per_file_overhead(row, 'create', files):>9.1f} "
                     f"{per_file_overhead(row, 'extract', files):>9.1f} ")
        line += (f"{row['volumes']:>8} {row['create_rss'] / 1024:>8.1f} MB "
                 f"{row['extract_rss'] / 1024:>9.1f} MB")
        print(line + (" *" if row["unsplit"] else ""))
    if any(row["unsplit"] for _, row in rows):
        print("* the split archive does not read back (zip -s 0 loses members spanning three or "
              "more pieces); extraction timed from an unsplit archive of the same tree")
    print(f"(median of {len(rows[0][1]['create'])} runs, ± half the range; RSS: largest process)")
    if per_file:
        print("(less start-up: the run's time less the same tool's time for a tree of one file, "
              "per file; create, then extract)")


def main():
    if len(sys.argv) != 2:
        fail("usage: whole_runs.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    for program in ("backup", "restore"):
        if not os.access(os.path.join(build, "bin", program), os.X_OK):
            fail(f"no {program} program in {build}/bin")
    for program in ("tar", "dar", "zip", "unzip", "gzip", "split", "/usr/bin/time"):
        if shutil.which(program) is None:
            fail(f"{program} is not installed")
    repetitions = int(os.environ.get("QV_BENCH_REPS", "11"))
    corpus_root = os.path.abspath(os.environ.get("QV_BENCH_CORPUS", "/tmp/bench-corpus"))
    corpus = ensure_corpus(corpus_root)
    small = ensure_small_files(os.path.join(os.path.dirname(corpus_root), "bench-small-files"))
    own_scratch = "QV_BENCH_WORK" not in os.environ
    scratch = os.environ.get("QV_BENCH_WORK") or tempfile.mkdtemp(prefix="qv-bench-", dir="/tmp")
    os.makedirs(scratch, exist_ok=True)
    if own_scratch:
        atexit.register(shutil.rmtree, scratch, True)
    tools = make_tools(build, scratch)
    ratios, targets = [], []

    def target(name, value, limit, met):
        targets.append(f"target {name} {value} {limit} {'met' if met else 'missed'}")

    results = {}
    cases = [("corpus, 1.44 MB volumes", corpus, "1.44M", "1.44M", False),
             ("corpus, 720 KB volumes", corpus, "720K", "720K", False),
             (f"{SMALL_FILE_COUNT} small files, 1.44 MB volumes", small, "1.44M", "small", True)]
    for title, tree, kind, label, per_file in cases:
        warm(tree)
        source_bytes, files = tree_bytes(tree)
        rows = list(zip((tool.name for tool in tools),
                        measure(tools, tree, kind, scratch, repetitions)))
        # What each tool costs before its first file (start-up, fixed set-up): timed on a tree
        # of one of the same files, so the rest of a run is what the files cost.
        one = one_file_tree(tree, scratch)
        for (name, row), start in zip(rows, measure(tools, one, kind, scratch, repetitions)):
            row["start"] = {step: statistics.median(start[step]) for step in ("create", "extract")}
            row["start_best"] = {step: min(start[step]) for step in ("create", "extract")}
        results[label] = (rows, source_bytes, files)
        print_table(title, rows, source_bytes, files, per_file)
        checks = [(name, min(row["check"])) for name, row in rows if row["check"]]
        if checks:
            print("reading the set through (restore --test, gzip -t), best s: " +
                  ", ".join(f"{name} {seconds:.3f}" for name, seconds in checks))
        print("start-up (a tree of one file), create/extract s: " +
              ", ".join(f"{name} {row['start']['create']:.3f}/{row['start']['extract']:.3f}"
                        for name, row in rows))
        sys.stdout.flush()
        ours = rows[0][1]
        for name, row in rows[1:]:
            tag = name.replace(" ", "").replace("|", "-")
            for step in ("create", "extract"):
                ratio = statistics.median(row[step]) / statistics.median(ours[step])
                ratios.append(f"ratio {step}-{label}-{tag} {ratio:.2f}")
        stream = ours["stream"]
        by_bytes = -(-stream // FULL_VOLUME_DATA[kind])
        # The volume index has room for a fixed number of records (the log file is one more).
        by_index = -(-(files + 1) // RECORDS_PER_VOLUME)
        needed = max(by_bytes, by_index)
        excess = ours["volumes"] / needed - 1
        print(f"ours: stream {stream} bytes ({stream / source_bytes * 100:.1f}% of the source) needs "
              f"{by_bytes} volumes of {FULL_VOLUME_DATA[kind]} data bytes, and {files + 1} records "
              f"need {by_index} volume indexes of {RECORDS_PER_VOLUME}; used {ours['volumes']} "
              f"({excess * 100:+.1f}%)")
        short = [f"{number + 1}: {size}" for number, size in enumerate(ours["data_files"][:-1])
                 if size < FULL_VOLUME_DATA[kind]]
        print(f"ours: volumes ended early: {', '.join(short) or 'none'}; last volume holds "
              f"{ours['data_files'][-1]} bytes")
        target(f"disks-{label}", f"{excess * 100:.1f}%", f"{DISK_MARGIN * 100:.0f}%", excess <= DISK_MARGIN)

    rows, _, _ = results["1.44M"]
    by_name = dict(rows)
    ours = rows[0][1]
    # Best of the repetitions, side by side: the peer's time over ours (above 1: we are faster).
    def over(peer, peer_step, step):
        return min(by_name[peer][peer_step]) / min(ours[step])
    for step, program in (("create", "backup"), ("extract", "restore")):
        factor = ours["start_best"][step] / by_name["tar -M"]["start_best"][step]
        target(f"start-up-{program}-over-tar-M", f"{factor:.2f}", f"{START_UP_LIMIT:g}", factor <= START_UP_LIMIT)
    speed = over("dar -zlz4", "create", "create")
    target("backup-1.44M-vs-dar-zlz4", f"{speed:.2f}", f"{BACKUP_OVER_DAR:g}", speed >= BACKUP_OVER_DAR)
    speed = over("tar|gzip-6|split", "extract", "extract")
    target("restore-1.44M-vs-gzip-d", f"{speed:.2f}", f"{RESTORE_OVER_GZIP:g}", speed >= RESTORE_OVER_GZIP)
    if ours["check"]:
        speed = over("tar|gzip-6|split", "check", "check")
        target("restore-test-1.44M-vs-gzip-t", f"{speed:.2f}", f"{TEST_OVER_GZIP_T:g}", speed >= TEST_OVER_GZIP_T)
        ratios.append(f"ratio check-1.44M-tar-gzip-6-split {speed:.2f}")
    else:
        target("restore-test-1.44M-vs-gzip-t", "no-restore-test", f"{TEST_OVER_GZIP_T:g}", False)
    compressing = [row for name, row in rows[1:] if name != "tar -M"]
    fastest_create = min(statistics.median(row["create"]) for row in compressing)
    fastest_extract = min(statistics.median(row["extract"]) for row in compressing)
    target("backup-faster-than-compressing-peers", f"{fastest_create / statistics.median(ours['create']):.2f}",
           "1", statistics.median(ours["create"]) < fastest_create)
    target("restore-faster-than-compressing-peers",
           f"{fastest_extract / statistics.median(ours['extract']):.2f}", "1",
           statistics.median(ours["extract"]) < fastest_extract)
    # The same less each tool's own start-up.
    def less_start(row, step):
        return statistics.median(row[step]) - row["start"][step]
    for step, program in (("create", "backup"), ("extract", "restore")):
        fastest = min(less_start(row, step) for row in compressing)
        target(f"{program}-less-start-up-faster-than-compressing-peers",
               f"{fastest / less_start(ours, step):.2f}", "1", less_start(ours, step) < fastest)
    rows, _, _ = results["small"]
    tar_row = dict(rows)["tar -M"]
    ours = rows[0][1]
    files = results["small"][2]
    for step in ("create", "extract"):
        ratio = min(tar_row[step]) / min(ours[step])
        target(f"per-file-{step}-vs-tar-M", f"{ratio:.2f}", "1", ratio >= 1)
        ratio = per_file_overhead(tar_row, step, files) / per_file_overhead(ours, step, files)
        target(f"per-file-{step}-less-start-up-vs-tar-M", f"{ratio:.2f}", "1", ratio >= 1)

    rows, _, _ = results["1.44M"]
    ours = rows[0][1]
    peak_one = {"backup": ours["create_rss"], "restore": ours["extract_rss"]}
    for program, rss in peak_one.items():
        target(f"rss-{program}-1x-MB", f"{rss / 1024:.1f}", f"{RSS_LIMIT_KIB / 1024:.0f}", rss < RSS_LIMIT_KIB)
    if os.environ.get("QV_BENCH_SCALE", "1") != "0":
        print("\nmemory at four times the corpus (one run, 1.44 MB volumes)")
        # Hard links, at a path no longer than the corpus's own, so every name still fits a set.
        four = tempfile.mkdtemp(prefix="q", dir="/tmp")
        atexit.register(shutil.rmtree, four, True)
        for copy in range(4):
            subprocess.run(["cp", "-al", corpus, os.path.join(four, str(copy))], check=True)
        source_bytes, files = tree_bytes(four)
        row, = measure(tools[:1], four, "1.44M", scratch, 1)
        print(f"{source_bytes / MEGABYTE:.1f} MB in {files} files, {row['volumes']} volumes: backup "
              f"{row['create_rss'] / 1024:.1f} MB ({peak_one['backup'] / 1024:.1f} MB at 1x), restore "
              f"{row['extract_rss'] / 1024:.1f} MB ({peak_one['restore'] / 1024:.1f} MB at 1x)")
        for program, key in (("backup", "create_rss"), ("restore", "extract_rss")):
            growth = row[key] / peak_one[program]
            target(f"rss-{program}-4x-over-1x", f"{growth:.2f}", f"{RSS_GROWTH_LIMIT}",
                   growth <= RSS_GROWTH_LIMIT)
        shutil.rmtree(four, ignore_errors=True)

    print()
    for line in targets + ratios:
        print(line)
    shutil.rmtree(os.path.join(scratch, "volumes"), ignore_errors=True)


if __name__ == "__main__":
    main()
