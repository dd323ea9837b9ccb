"""A virtual PC with a floppy controller, driven from the host: its serial console runs the
commands the host sends (see init), its monitor changes the disk in the drive."""
import glob
import lzma
import os
import re
import shutil
import socket
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def newest_kernel():
    kernels = sorted(glob.glob("/boot/vmlinuz-*"))
    if not kernels:
        raise RuntimeError("no kernel under /boot (install linux-image-amd64)")
    kernel = kernels[-1]
    return kernel, kernel[len("/boot/vmlinuz-"):]


def copy_with_libraries(program, root):
    """Copies a program and every library it loads into the same paths under root."""
    paths = [program]
    for line in subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout.splitlines():
        found = re.search(r"(/\S+) \(0x", line)
        if found:
            paths.append(found.group(1))
    for path in paths:
        target = root + os.path.realpath(path) if path != program else root + "/usr/bin/" + os.path.basename(path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.realpath(path), target)
        if path != program and os.path.realpath(path) != path:
            link = root + path
            os.makedirs(os.path.dirname(link), exist_ok=True)
            if not os.path.lexists(link):
                os.symlink(os.path.realpath(path), link)


def build_initramfs(work, build, trees):
    """The machine's root: busybox, the floppy module, the programs and the source trees."""
    kernel, release = newest_kernel()
    root = os.path.join(work, "root")
    shutil.rmtree(root, ignore_errors=True)
    for folder in ("bin", "usr/bin", "proc", "sys", "dev", "tmp"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    shutil.copy2("/bin/busybox", os.path.join(root, "bin/busybox"))
    shutil.copy2(os.path.join(HERE, "init"), os.path.join(root, "init"))
    module = glob.glob(f"/lib/modules/{release}/kernel/drivers/block/floppy.ko*")
    if not module:
        raise RuntimeError(f"no floppy module for kernel {release}")
    with open(module[0], "rb") as source, open(os.path.join(root, "floppy.ko"), "wb") as target:
        data = source.read()
        target.write(lzma.decompress(data) if module[0].endswith(".xz") else data)
    for program in ("backup", "restore"):
        copy_with_libraries(os.path.join(build, "bin", program), root)
    shutil.copytree(trees, os.path.join(root, "src"))
    initrd = os.path.join(work, "initrd.gz")
    with open(initrd, "wb") as out:
        names = subprocess.run(["find", "."], cwd=root, capture_output=True, check=True).stdout
        cpio = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input=names,
                              capture_output=True, check=True).stdout
        out.write(subprocess.run(["gzip", "-1"], input=cpio, capture_output=True, check=True).stdout)
    return kernel, initrd


def boot(work, kernel, initrd, first_disk, log):
    """KVM where it boots the machine in time (it may be offered yet hang, nested), else TCG."""
    if os.access("/dev/kvm", os.R_OK | os.W_OK):
        try:
            return Machine(work, kernel, initrd, first_disk, log, "kvm", 20)
        except (RuntimeError, TimeoutError, OSError):
            log.write(b"\n[host] no boot under KVM; trying TCG\n")
    # TCG boots in half a minute on a quiet host, and took a minute and a half at load 55.
    return Machine(work, kernel, initrd, first_disk, log, "tcg", 300)


# A program that prints nothing for this long is taken for a stalled machine: the guest is
# then asked what it waits on, and the case fails saying so.
STALL_SECONDS = int(os.environ.get("QV_DRIVE_STALL", "180"))


class Stalled(RuntimeError):
    pass


class Machine:
    def __init__(self, work, kernel, initrd, first_disk, log, accel, boot_seconds):
        self.log = log
        self.output = b""
        self.cursor = 0
        self.lock = threading.Lock()
        serial_path = os.path.join(work, "serial.sock")
        monitor_path = os.path.join(work, "monitor.sock")
        diagnosis_path = os.path.join(work, "diagnosis.sock")
        listeners = []
        for path in (serial_path, monitor_path, diagnosis_path):
            if os.path.exists(path):
                os.unlink(path)
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(path)
            listener.listen(1)
            listener.settimeout(30)
            listeners.append(listener)
        self.accel = accel
        self.process = subprocess.Popen(
            ["qemu-system-x86_64", "-accel", accel, "-m", "512", "-display", "none", "-no-reboot",
             "-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0 panic=-1",
             "-chardev", f"socket,id=console,path={serial_path}", "-serial", "chardev:console",
             "-chardev", f"socket,id=diagnosis,path={diagnosis_path}", "-serial", "chardev:diagnosis",
             "-chardev", f"socket,id=monitor,path={monitor_path}", "-mon", "chardev=monitor,mode=readline",
             "-global", "isa-fdc.fdtypeA=144",
             "-drive", f"file={first_disk},if=floppy,format=raw,index=0"],
            stdout=log, stderr=log)
        try:
            self.serial = listeners[0].accept()[0]
            self.diagnosis = listeners[2].accept()[0]
            self.monitor = listeners[1].accept()[0]
            self.monitor.settimeout(30)
            threading.Thread(target=self._read_serial, daemon=True).start()
            self._monitor_reply()
            self.expect(r"@@BOOTED (\S+)", boot_seconds)
            # The second console's shell may lose what comes while it starts.
            if not any(self.guest(":", timeout=10) is not None for _ in range(6)):
                raise RuntimeError("the second console does not answer")
        except BaseException:
            self.process.kill()
            self.process.wait()
            raise

    def _read_serial(self):
        while True:
            try:
                data = self.serial.recv(4096)
            except OSError:
                return
            if not data:
                return
            self.log.write(data)
            self.log.flush()
            with self.lock:
                self.output += data

    def _monitor_reply(self):
        reply = b""
        while not reply.endswith(b"(qemu) "):
            data = self.monitor.recv(4096)
            if not data:
                raise RuntimeError("the monitor closed")
            reply += data
        return reply.decode(errors="replace")

    def monitor_command(self, command):
        self.log.write(f"\n[monitor] {command}\n".encode())
        self.monitor.sendall(command.encode() + b"\n")
        reply = self._monitor_reply()
        if "rror" in reply:
            raise RuntimeError(f"monitor: {command}: {reply}")
        return reply

    def change_disk(self, image, read_only=False):
        mode = " read-only" if read_only else " read-write"
        self.monitor_command(f"change floppy0 {image} raw{mode}")

    def guest(self, script, timeout=60):
        """Runs a shell script on the guest's second console, which answers while the first runs
        a program; returns what it printed, or None when it did not end in time."""
        self.guests = getattr(self, "guests", 0) + 1
        marker = f"@@GUEST-{self.guests}-DONE"
        self.diagnosis.settimeout(5)
        reply = b""
        try:
            self.diagnosis.sendall(f"{script}; echo {marker}\n".encode())
            deadline = time.monotonic() + timeout
            while marker.encode() + b"\n" not in reply.replace(b"\r", b"") and time.monotonic() < deadline:
                try:
                    data = self.diagnosis.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    break
                reply += data
        except OSError as failure:
            reply += f"[host] the second console failed: {failure}".encode()
        text = reply.decode(errors="replace").replace("\r", "")
        self.log.write(f"\n[second console] {script}\n{text}\n[end of second console]\n".encode())
        self.log.flush()
        return text.replace(marker + "\n", "") if marker + "\n" in text else None

    def diagnose(self):
        """What the guest waits on, asked on its second console: its kernel log and the stacks of
        its blocked tasks, into the log; returns the floppy driver's lines and the programs'
        kernel stacks."""
        text = self.guest("cat /proc/loadavg; for p in $(pidof backup restore); do echo == $p; "
                          "cat /proc/$p/wchan; echo; cat /proc/$p/stack; done; echo w > /proc/sysrq-trigger; "
                          "dmesg | tail -n 150") or ""
        wanted = [line.strip() for line in text.splitlines()
                  if re.search(r"floppy|fd0|FDC|== \d|^\[<|wchan|^[a-z_]+$", line)]
        if not text.strip():
            return "the guest did not answer"
        return " | ".join(wanted[-12:] or text.strip().splitlines()[-3:])

    def stop_program(self, program):
        """Stops the program with SIGSTOP and waits until each of its threads stopped, which a
        thread does between two system calls, so between two drive requests; its pid, or None
        when no such program runs."""
        stopped = self.guest(
            f"p=$(pidof {program}) && kill -STOP $p && "
            "while grep -q '^[0-9]* ([^)]*) [^Tt]' /proc/$p/task/*/stat 2>/dev/null; do sleep 0.02; done "
            "&& echo @@STOPPED $p")
        found = re.search(r"@@STOPPED (\d+)", stopped or "")
        return found.group(1) if found else None

    def continue_program(self, pid):
        self.guest(f"kill -CONT {pid}")

    def change_disk_between_requests(self, program, image):
        """Changes the disk while the program is stopped. The guest's driver must not see a disk
        leave as it starts a transfer: it then waits for its own work to end from within that
        work, and the machine hangs (no program can help that). False when the program could
        not be stopped (it has not started, or ended)."""
        pid = self.stop_program(program)
        if pid is None:
            return False
        try:
            self.change_disk(image)
        finally:
            self.continue_program(pid)
        return True

    def pending(self):
        with self.lock:
            return self.output[self.cursor:].decode(errors="replace")

    def expect(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                found = re.compile(pattern.encode()).search(self.output, self.cursor)
                if found:
                    self.cursor = found.end()
                    return found
            if self.process.poll() is not None:
                raise RuntimeError("the virtual machine stopped")
            time.sleep(0.05)
        raise TimeoutError(f"no '{pattern}' within {timeout} s; last output: {self.pending()[-400:]!r}")

    def send(self, text):
        self.log.write(f"\n[typed] {text!r}\n".encode())
        self.serial.sendall(text.encode())

    # Under software emulation on a busy host a three-disk backup can take minutes.
    def run(self, command, answers=(), timeout=int(os.environ.get("QV_DRIVE_TIMEOUT", "900")), tick=None):
        """Runs a command line in the machine; answers maps a prompt pattern to what the host
        does when it shows. Returns the exit status and everything the command printed."""
        self.expect(r"@@READY\r?\n", 30)
        start = self.cursor
        self.send(command + "\n")
        patterns = [(re.compile(p.encode()), action) for p, action in answers]
        deadline = time.monotonic() + timeout
        heard, heard_at = len(self.output), time.monotonic()
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.output) != heard:
                    heard, heard_at = len(self.output), time.monotonic()
                done = re.compile(rb"@@RC (\d+)").search(self.output, self.cursor)
                hit = None
                for pattern, action in patterns:
                    found = pattern.search(self.output, self.cursor)
                    if found and (hit is None or found.start() < hit[0].start()):
                        hit = (found, action)
                if hit and (not done or hit[0].start() < done.start()):
                    self.cursor = hit[0].end()
                elif done:
                    self.cursor = done.end()
                    text = self.output[start:done.start()].decode(errors="replace")
                    return int(done.group(1)), text
            if hit and (not done or hit[0].start() < done.start()):
                hit[1](hit[0])
                continue
            if tick:
                tick()
            if self.process.poll() is not None:
                raise RuntimeError("the virtual machine stopped")
            if time.monotonic() - heard_at > STALL_SECONDS:
                last = self.pending()[-200:]
                raise Stalled(f"the machine stalled: '{command}' printed nothing for {STALL_SECONDS} s "
                              f"after {last!r}; guest: {self.diagnose()}")
            time.sleep(0.05)
        raise TimeoutError(f"'{command}' did not end within {timeout} s; last output: {self.pending()[-400:]!r}")

    def stop(self):
        try:
            self.monitor_command("quit")
        except (OSError, RuntimeError):
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
