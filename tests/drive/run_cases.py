#!/usr/bin/env python3
"""The programs on a real floppy drive: a virtual machine boots the stock kernel, loads its
floppy driver and runs backup and restore on /dev/fd0, whose disks are image files here that
the monitor swaps when the program asks. Every image is checked here afterwards. One PASS or
FAIL line per case; exits 1 on any FAIL.
QV_DRIVE_CASES=name,name runs only those cases, in that order; QV_DRIVE_REPEAT=n runs each
of them n times in a row in the same machine (a flaky case shows under load that way)."""
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

from machine import boot, build_initramfs

SIZES = {"1.44M": 1474560, "720K": 737280}
# A program waiting for a key that never comes would run into this; a single disk takes well
# under a minute even on a busy host.
CHANGE_SECONDS = 120


def make_trees(top):
    """one: a small mixed tree for one disk; many: incompressible data for three 720K disks."""
    rng = random.Random(20)
    one = os.path.join(top, "one")
    os.makedirs(os.path.join(one, "Docs", "old"))
    for i in range(12):
        with open(os.path.join(one, "Docs", f"note{i}.txt"), "w") as f:
            f.write(f"line {i} of a note kept on a floppy\n" * (40 * (i + 1)))
    with open(os.path.join(one, "Docs", "old", "noise.bin"), "wb") as f:
        f.write(rng.randbytes(150_000))
    with open(os.path.join(one, "empty.dat"), "wb"):
        pass
    many = os.path.join(top, "many")
    os.makedirs(many)
    for i in range(7):
        with open(os.path.join(many, f"part{i}.bin"), "wb") as f:
            f.write(rng.randbytes(240_000))


def blank(path, kind):
    with open(path, "wb") as f:
        f.truncate(SIZES[kind])


def formatted(path, kind):
    blank(path, kind)
    subprocess.run(["mkfs.fat", "-I", path], capture_output=True, check=True)
    subprocess.run(["mcopy", "-i", path, __file__, "::OLD.TXT"], capture_output=True, check=True,
                   env={**os.environ, "MTOOLS_SKIP_CHECK": "1"})


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Cases:
    def __init__(self, work, build, trees):
        self.work, self.build, self.trees = work, build, trees
        self.results = []
        self.round = 0

    def record(self, name, problems):
        if self.round:
            name += f" #{self.round}"
        self.results.append((name, problems))
        print(("PASS " + name) if not problems else ("FAIL " + name + ": " + "; ".join(problems)), flush=True)

    def images_clean(self, images):
        problems = []
        env = {**os.environ, "MTOOLS_SKIP_CHECK": "1"}
        for image in images:
            if subprocess.run(["mdir", "-i", image, "::"], capture_output=True, env=env).returncode != 0:
                problems.append(f"mdir cannot read {os.path.basename(image)}")
            checked = subprocess.run(["fsck.fat", "-n", image], capture_output=True, text=True)
            # Its one notice on our volumes: the label lives in the root directory only.
            findings = [line for line in checked.stdout.splitlines()
                        if line and not line.startswith(("fsck.fat ", image + ":", "Leaving filesystem unchanged"))
                        and not (line.startswith("Volume label '") and line.endswith("stored in boot sector and different."))
                        and line.strip() != "Auto-copying volume label from root directory to boot sector."]
            if checked.returncode not in (0, 1) or findings:
                problems.append(f"fsck.fat -n {os.path.basename(image)}: {' / '.join(findings)[:200]}")
        return problems

    def host_restore(self, pattern, kind, tree):
        """The set restored here from its images must equal the source tree."""
        target = tempfile.mkdtemp(dir=self.work)
        restored = subprocess.run([os.path.join(self.build, "bin", "restore"), "-d", "A", "-t", kind,
                                   "--disks", pattern, "--yes", "--to", target],
                                  capture_output=True, text=True, stdin=subprocess.DEVNULL)
        problems = []
        if restored.returncode != 0:
            problems.append(f"host restore exit {restored.returncode}: {restored.stderr.strip()[-200:]}")
        differ = subprocess.run(["diff", "-r", os.path.join(self.trees, tree), os.path.join(target, "src", tree)],
                                capture_output=True, text=True)
        if differ.returncode != 0:
            problems.append("host restore differs: " + (differ.stdout + differ.stderr).strip()[:200])
        shutil.rmtree(target)
        return problems

    def folder(self, name):
        path = os.path.join(self.work, name + (f"-{self.round}" if self.round else ""))
        os.makedirs(path)
        return path

    def single(self, vm, name, kind, prepare, options=""):
        folder = self.folder(name)
        image = os.path.join(folder, "disk001.img")
        prepare(image, kind)
        vm.change_disk(image)
        problems = []
        rc, out = vm.run(f"backup -d A -t {kind} --device /dev/fd0 --yes {options} /src/one")
        if rc != 0 or "Backup is complete." not in out:
            problems.append(f"backup exit {rc}: {out.strip()[-300:]!r}")
        rc, out = vm.run(f"rm -rf /tmp/r && restore -d A -t {kind} --device /dev/fd0 --yes --to /tmp/r"
                         " && diff -r /src/one /tmp/r/src/one")
        if rc != 0:
            problems.append(f"restore in the machine exit {rc}: {out.strip()[-300:]!r}")
        problems += self.images_clean([image]) + self.host_restore(os.path.join(folder, "disk%03d.img"), kind, "one")
        self.record(name, problems)

    def change_without_key(self, vm):
        """The program asks for the disk and goes on once the drive has another one, with no key."""
        name = "change-without-key"
        folder = self.folder(name)
        image = os.path.join(folder, "disk001.img")
        blank(image, "1.44M")
        asked = []

        def insert(found):
            asked.append(found.group(0))
            vm.change_disk(image)

        answers = [(r"Insert disk 1 in drive A:, and press a key\.\.\.", insert)]
        problems = []
        rc, out = vm.run("backup -d A -t 1.44M --device /dev/fd0 /src/one", answers,
                         timeout=CHANGE_SECONDS)
        if rc != 0 or len(asked) != 1 or "Backup is complete." not in out:
            problems.append(f"backup exit {rc}, asked {len(asked)} times: {out.strip()[-300:]!r}")
        # The same disk taken out and put back is a disk come in, too.
        asked.clear()
        rc, out = vm.run("rm -rf /tmp/r && restore -d A -t 1.44M --device /dev/fd0 --to /tmp/r"
                         " && diff -r /src/one /tmp/r/src/one", answers, timeout=CHANGE_SECONDS)
        if rc != 0 or len(asked) != 1:
            problems.append(f"restore exit {rc}, asked {len(asked)} times: {out.strip()[-300:]!r}")
        problems += self.images_clean([image]) + self.host_restore(image, "1.44M", "one")
        self.record(name, problems)

    def stopped_and_continued(self, vm):
        """A backup stopped and continued again and again, as with Ctrl-Z and fg, while it formats
        and writes: the driver gives up a call a signal cuts short, which must not fail a track."""
        name = "stopped-and-continued"
        folder = self.folder(name)
        image = os.path.join(folder, "disk001.img")
        blank(image, "1.44M")
        vm.change_disk(image)
        stops = []
        next_stop = [0.0]

        def stop_and_continue():
            if time.monotonic() < next_stop[0]:
                return
            pid = vm.stop_program("backup")
            if pid:
                time.sleep(0.1)
                vm.continue_program(pid)
                stops.append(pid)
            next_stop[0] = time.monotonic() + 0.2

        rc, out = vm.run("backup -d A -t 1.44M --device /dev/fd0 --yes --always-format /src/one",
                         tick=stop_and_continue)
        problems = []
        if len(stops) < 3:
            problems.append(f"the backup was stopped only {len(stops)} times")
        if rc != 0 or "Backup is complete." not in out:
            problems.append(f"backup exit {rc}: {out.strip()[-300:]!r}")
        problems += self.images_clean([image]) + self.host_restore(image, "1.44M", "one")
        self.record(name, problems)

    def refused(self, vm, name, kind, prepare, read_only, wanted_text):
        folder = self.folder(name)
        image = os.path.join(folder, "disk001.img")
        prepare(image, "720K" if name.startswith("wrong") else kind)
        before = digest(image)
        vm.change_disk(image, read_only=read_only)
        rc, out = vm.run(f"backup -d A -t {kind} --device /dev/fd0 --yes /src/one")
        problems = []
        if rc == 0:
            problems.append("backup succeeded")
        if wanted_text not in out:
            problems.append(f"no '{wanted_text}' in {out.strip()[-300:]!r}")
        if digest(image) != before:
            problems.append("the disk was changed")
        self.record(name, problems)

    def three_disks(self, vm):
        name = "three-disk-720K"
        folder = self.folder(name)
        images = [os.path.join(folder, f"disk{n:03d}.img") for n in (1, 2, 3)]
        for image in images:
            blank(image, "720K")
        asked = []

        def insert(found):
            disk = int(found.group(1))
            asked.append(disk)
            if disk <= len(images):
                vm.change_disk(images[disk - 1])
            vm.send("\n")

        answers = [(r"Insert disk (\d+) in drive A:, and press a key\.\.\.", insert)]
        problems = []
        rc, out = vm.run("backup -d A -t 720K --device /dev/fd0 /src/many", answers)
        if rc != 0 or "on 3 disks" not in out:
            problems.append(f"backup exit {rc}, asked for {asked}: {out.strip()[-300:]!r}")
        asked.clear()
        rc, out = vm.run("rm -rf /tmp/r && restore -d A -t 720K --device /dev/fd0 --to /tmp/r"
                         " && diff -r /src/many /tmp/r/src/many", answers)
        if rc != 0 or asked != [1, 2, 3]:
            problems.append(f"restore in the machine exit {rc}, asked for {asked}: {out.strip()[-300:]!r}")
        problems += self.images_clean(images) + self.host_restore(os.path.join(folder, "disk%03d.img"), "720K", "many")
        self.record(name, problems)

        # The catalogue comes from the last disk alone, asked for once.
        asked.clear()

        def insert_last(found):
            asked.append("last")
            vm.change_disk(images[-1])
            vm.send("\n")

        rc, out = vm.run("restore -d A -t 720K --device /dev/fd0 --list",
                         answers + [(r"Insert the last disk in drive A:, and press a key\.\.\.", insert_last)])
        problems = []
        if rc != 0 or asked != ["last"] or "PART6.BIN" not in out.upper():
            problems.append(f"list exit {rc}, asked for {asked}: {out.strip()[-300:]!r}")
        self.record("list-from-last-disk", problems)

    def swap_unasked(self, vm):
        """A blank disk pushed in halfway through disk 1, without the program asking."""
        name = "swap-without-asking"
        folder = self.folder(name)
        images = [os.path.join(folder, f"disk{n:03d}.img") for n in (1, 2, 3, 4)]
        for image in images:
            blank(image, "720K")
        intruder = os.path.join(folder, "intruder.img")
        blank(intruder, "720K")
        asked = []
        swapped = []

        def insert(found):
            # A disk asked for again is a fresh one: the first holds part of the set already.
            disk = int(found.group(1))
            if disk in asked:
                os.replace(images[disk - 1], images[disk - 1] + ".bad")
                blank(images[disk - 1], "720K")
            asked.append(disk)
            vm.change_disk(images[disk - 1])
            vm.send("\n")

        def halfway():
            # Data (neither zero nor the format's fill) past the middle of disk 1.
            if swapped or asked != [1]:
                return
            with open(images[0], "rb") as f:
                f.seek(SIZES["720K"] // 2)
                middle = f.read(32768)
            if any(b not in (0, 0xF6) for b in middle) and vm.change_disk_between_requests("backup", intruder):
                swapped.append(time.monotonic())

        answers = [(r"Insert disk (\d+) in drive A:, and press a key\.\.\.", insert)]
        rc, out = vm.run("backup -d A -t 720K --device /dev/fd0 /src/many", answers, tick=halfway)
        problems = []
        if not swapped:
            problems.append("disk 1 was never half written")
        if asked.count(1) < 2:
            problems.append(f"the change went unnoticed (asked for {asked}, exit {rc}): {out.strip()[-300:]!r}")
        elif asked.count(1) > 2:
            # Disk 1 put back once must be taken: asking again means the drive refused it.
            problems.append(f"disk 1 was asked for {asked.count(1)} times (asked for {asked})")
        if rc != 0:
            problems.append(f"backup exit {rc}: {out.strip()[-300:]!r}")
        problems += self.images_clean(images[:max(asked, default=1)])
        problems += self.host_restore(os.path.join(folder, "disk%03d.img"), "720K", "many")
        self.record(name, problems)


def main():
    steps = [
        ("single-1.44M", lambda vm: cases.single(vm, "single-1.44M", "1.44M", blank)),
        ("single-720K-always-format",
         lambda vm: cases.single(vm, "single-720K-always-format", "720K", formatted,
                              "--always-format --overwrite-disks")),
        ("write-protected",
         lambda vm: cases.refused(vm, "write-protected", "1.44M", blank, True, "This disk is write-protected.")),
        ("wrong-type", lambda vm: cases.refused(vm, "wrong-type", "1.44M", formatted, False, "wrong media type")),
        ("change-without-key", lambda vm: cases.change_without_key(vm)),
        ("stopped-and-continued", lambda vm: cases.stopped_and_continued(vm)),
        ("three-disk-720K", lambda vm: cases.three_disks(vm)),
        ("swap-without-asking", lambda vm: cases.swap_unasked(vm)),
    ]
    chosen = [name for name in os.environ.get("QV_DRIVE_CASES", "").split(",") if name]
    unknown = set(chosen) - {name for name, _ in steps}
    if unknown:
        print(f"unknown cases {sorted(unknown)}; the cases are {[name for name, _ in steps]}")
        return 2
    steps = [(name, dict(steps)[name]) for name in chosen] if chosen else steps
    repeat = int(os.environ.get("QV_DRIVE_REPEAT", "1"))
    rounds = range(1, repeat + 1) if repeat > 1 else [0]
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    work = tempfile.mkdtemp(prefix="qv-drive-")
    trees = os.path.join(work, "src")
    make_trees(trees)
    kernel, initrd = build_initramfs(work, build, trees)
    cases = Cases(work, build, trees)
    first = os.path.join(work, "first.img")
    blank(first, "1.44M")
    log_path = os.path.join(work, "machine.log")
    with open(log_path, "wb") as log:
        vm = None
        try:
            for cases.round in rounds:
                for name, step in steps:
                    if vm is None:
                        started = time.monotonic()
                        try:
                            vm = boot(work, kernel, initrd, first, log)
                        except (RuntimeError, TimeoutError, OSError) as failure:
                            cases.record("boot", [f"{failure} (log: {log_path})"])
                            raise
                        print(f"booted {os.path.basename(kernel)} under {vm.accel} in "
                              f"{time.monotonic() - started:.1f} s", flush=True)
                    try:
                        step(vm)
                    except (RuntimeError, TimeoutError, OSError) as failure:
                        # The case fails as it is; the next one gets a fresh machine.
                        cases.record(name, [str(failure)])
                        vm.stop()
                        vm = None
        except (RuntimeError, TimeoutError, OSError):
            pass
        if vm is not None:
            try:
                vm.run("dmesg | tail -40", timeout=20)
            except (RuntimeError, TimeoutError, OSError):
                pass
            finally:
                vm.stop()
    failed = sum(1 for _, problems in cases.results if problems)
    if failed:
        print(f"images and machine log kept in {work}")
    else:
        shutil.rmtree(work)
    print(f"{len(cases.results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
