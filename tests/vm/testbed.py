#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The testbed of the scenario table inside the test VM: btvirt's two
controllers for the whole run, and for each row a bed of its own (Bed): the
node /dev/rfcomm1 freshly bound, so at the kernel's defaults; a robot
socket and a remote on /dev/uhid made for the row; every drovoWii the row
starts. A bed's cleanup kills what the row left running, even when the row
failed, so that one failing row fails alone. Also the helpers the rows
share: waiting on events with a deadline, and reading the robot's wire.
"""
import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import termios
import threading
import time

from vmkit import RfcommRobot, UhidRemote, address, now

RESULTS = "/run/vmtest"
NODE = "/dev/rfcomm1"
STOP = (0, 0)
SMALLEST_RCVBUF = 1  # the kernel raises it to its minimum
REMOTE = "00:1e:35:3b:7e:6d"
OTHER_REMOTE = "00:1e:35:3b:7e:6e"


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


# A deadline is only how long a wait on an event may last before the row
# fails: the VM runs under TCG, which a loaded host slows down several times
# over, so every deadline is given this many times over. How fast things
# happen is the bench's to measure, not a row's.
DEADLINE_SCALE = 4


def wait_for(cond, timeout, what):
    timeout *= DEADLINE_SCALE
    end = now() + timeout
    while now() < end:
        value = cond()
        if value:
            return value
        time.sleep(0.01)
    raise Failure("%s, not within %g s" % (what, timeout))


def speed(b):
    return b - 256 if b > 127 else b


def decode(wire):
    """The robot's protocol: drive frames 'm' LEFT RIGHT (signed bytes), and
    text commands ending in a newline. Returns (frames, texts, stray bytes)."""
    frames, texts, stray, i, text = [], [], 0, 0, b""
    while i < len(wire):
        if not text and wire[i] == ord("m"):
            if i + 3 > len(wire):
                stray += len(wire) - i
                break
            frames.append((speed(wire[i + 1]), speed(wire[i + 2])))
            i += 3
            continue
        text += wire[i:i + 1]
        if wire[i] == ord("\n"):
            texts.append(text.decode(errors="replace"))
            text = b""
        i += 1
    return frames, texts, stray + len(text)


COMMANDS = ("help\r\n", "pilot\r\n")


def commands(texts):
    """The robot's text commands among the texts: what a first open echoes
    back and the line end after a stop are another row's to judge."""
    return [t for t in texts if t in COMMANDS]


def forward(f):
    return f[0] >= 5 and f[1] >= 5


def backward(f):
    return f[0] <= -5 and f[1] <= -5


def still(f):
    return abs(f[0]) <= 3 and abs(f[1]) <= 3


def queued(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.TIOCOUTQ, b"\0" * 4))[0]


def run(*argv, check=True):
    return subprocess.run(list(argv), check=check, capture_output=True, text=True)


class Drovo:
    """drovoWii under test, its console (standard output and error, merged)
    read line by line with each line's time."""

    def __init__(self, bed, *args):
        self.bed = bed
        self.start = now()
        self.proc = subprocess.Popen([bed.drovo, "--no-config", *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        bed.runs.append(self)

    def read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append((now(), line.decode(errors="replace").rstrip("\n")))

    def find(self, pattern, since=0.0):
        with self.lock:
            for t, line in self.lines:
                if t >= since and re.search(pattern, line):
                    return t, line
        return None

    def wait(self, pattern, timeout=10, since=0.0):
        return wait_for(lambda: self.find(pattern, since) or (self.proc.poll() is not None and self.find(pattern, since)),
                        timeout, "drovoWii printed no line matching %r" % pattern)

    def frames_printed(self, since=0.0):
        with self.lock:
            return [(int(m.group(1)), int(m.group(2))) for t, line in self.lines if t >= since
                    for m in [re.search(r"gauche= *(-?\d+)\tdroite= *(-?\d+)", line)] if m]

    def running(self):
        return self.proc.poll() is None

    def end(self, sig, timeout=10):
        if sig is not None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout * DEADLINE_SCALE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure("drovoWii did not end within %g s" % (timeout * DEADLINE_SCALE))
        self.reader.join(5)
        return self.proc.returncode

    def console(self):
        with self.lock:
            return ["%8.3f %s" % (t - self.start, line) for t, line in self.lines]


class Testbed:
    """What lasts the whole run: btvirt (restarted when a row took it away)
    and the two controllers' addresses."""

    def __init__(self, build):
        self.drovo = os.path.join(build, "drovoWii")
        self.notes = []  # measurements, for the report
        self.btvirt = None
        self.controllers()
        self.robot_addr, self.drovo_addr = address("hci0"), address("hci1")

    def controllers(self):
        """btvirt running, both controllers up, the robot's one visible."""
        if self.btvirt is None or self.btvirt.poll() is not None:
            self.btvirt = subprocess.Popen(["btvirt", "-l2"], stdout=open(RESULTS + "/btvirt.log", "a"),
                                           stderr=subprocess.STDOUT)
        wait_for(lambda: all(os.path.exists("/sys/class/bluetooth/" + h) for h in ("hci0", "hci1")), 10,
                 "btvirt made no hci0 and hci1")
        for hci in ("hci0", "hci1"):
            wait_for(lambda: run("hciconfig", hci, "up", check=False).returncode == 0, 5, "%s would not come up" % hci)
        run("hciconfig", "hci0", "piscan")
        # No link left from a row before: a controller that went down left
        # its peer's side of the link behind, which btvirt never times out.
        for hci in ("hci0", "hci1"):
            for peer in re.findall(r"([0-9A-F:]{17}) handle", run("hcitool", "-i", hci, "con").stdout):
                run("hcitool", "-i", hci, "dc", peer, check=False)

    def stop_btvirt(self):
        self.btvirt.terminate()
        self.btvirt.wait()
        wait_for(lambda: not os.path.exists("/sys/class/bluetooth/hci1"), 5, "hci1 still there after btvirt ended")


def hid_devices(uniq):
    """The hid devices of the remote with that address, with their devtype."""
    found = []
    for d in os.listdir("/sys/bus/hid/devices"):
        base = "/sys/bus/hid/devices/" + d
        try:
            with open(base + "/uevent") as f:
                if "HID_UNIQ=%s\n" % uniq not in f.read():
                    continue
            with open(base + "/devtype") as f:
                found.append((base, f.read().strip()))
        except OSError:
            found.append((base, None))
    return found


def drovo_processes(path):
    """Every process running that drovoWii, the guardians among them."""
    pids = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % p) == path:
                    pids.append(int(p))
            except OSError:
                pass
    return pids


class Bed:
    """One row's world, made fresh and taken down whatever the row did."""

    def __init__(self, tb, name):
        self.tb = tb
        self.name = name
        self.drovo = tb.drovo
        self.notes = tb.notes
        self.robot_addr, self.drovo_addr = tb.robot_addr, tb.drovo_addr
        self.runs = []
        self.robots = []
        self.remotes = []
        self.t0 = now()
        tb.controllers()
        self.bind()
        self.robot = self.new_robot()
        self.remote = self.new_remote()

    def bind(self):
        """The node bound afresh: its settings the kernel's defaults."""
        run("rfcomm", "release", "1", check=False)
        wait_for(lambda: not os.path.exists(NODE), 5, NODE + " still there after rfcomm release")
        run("rfcomm", "-i", "hci1", "bind", "1", self.robot_addr, "1")
        wait_for(lambda: os.path.exists(NODE), 5, NODE + " not made by rfcomm bind")

    def new_robot(self, **kw):
        r = RfcommRobot(self.robot_addr, **kw)
        self.robots.append(r)
        return r

    def replace_robot(self, **kw):
        """Another robot on the channel, as a robot restarted with other ways."""
        self.robot.close()
        self.robot = self.new_robot(**kw)
        return self.robot

    def new_remote(self, uniq=REMOTE, devtype="gen10", **kw):
        r = UhidRemote(uniq, **kw)
        self.remotes.append(r)
        self.connect_remote(r, devtype)
        return r

    def connect_remote(self, r, devtype="gen10"):
        r.create()
        wait_for(lambda: any(t == devtype for _, t in hid_devices(r.uniq)), 10,
                 "hid-wiimote did not bind remote %s as %s: %s" % (r.uniq, devtype, hid_devices(r.uniq)))

    def cleanup(self):
        for pid in drovo_processes(os.path.realpath(self.drovo)):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for d in self.runs:
            if d.proc.poll() is None:
                d.proc.kill()
            d.proc.wait()
        wait_for(lambda: not drovo_processes(os.path.realpath(self.drovo)), 5, "a drovoWii outlived its kill")
        for r in self.robots:
            r.close()
        for r in self.remotes:
            if r.alive:
                r.destroy()
            r.close()
        for r in self.remotes:
            wait_for(lambda: not hid_devices(r.uniq), 5, "remote %s not gone" % r.uniq)
        run("rfcomm", "release", "1", check=False)

    def log(self):
        with open("%s/%s.log" % (RESULTS, self.name), "w") as log:
            for d in self.runs:
                log.write("console of drovoWii %s (from %.3f s)\n" % (" ".join(d.proc.args[1:]), d.start - self.t0))
                log.write("\n".join(d.console()) + "\n")
            for n, r in enumerate(self.robots):
                log.write("robot %d: wire (seconds from the row's start)\n" % n)
                for tc, c in r.received():
                    log.write("%8.3f %s\n" % (tc - self.t0, c.hex()))
                log.write("robot %d: events\n" % n + "".join("%8.3f %s\n" % (te - self.t0, e) for te, e in r.events))
            for r in self.remotes:
                log.write("remote %s: LEDs %s; rumble %s\n" % (
                    r.uniq, [(round(t - self.t0, 3), v) for t, v in r.leds],
                    [(round(t - self.t0, 3), v) for t, v in r.rumbles]))

    def frames(self, since=0.0):
        return decode(self.robot.wire(since))[0]

    def wait_frame(self, pred, since, timeout, what):
        return wait_for(lambda: any(pred(f) for f in self.frames(since)), timeout, what)

    def level(self, noise=3):
        self.remote.set(x=0, y=0, noise=noise)

    def start(self, *args):
        """drovoWii started with the remote level, and calibrated."""
        self.level()
        self.robot.resume()
        d = Drovo(self, *args)
        d.wait(r"final ref", 15)
        return d

    def drive_forward(self, d, what="not driving forward"):
        self.remote.set(y=40)
        self.wait_frame(forward, now(), 5, what)

    def drop_link(self):
        run("hcitool", "-i", "hci0", "dc", self.drovo_addr)

    def node_after(self, ending):
        """The node's settings as the ending left them, and whether the next
        program to open it (this one, reading nothing) makes the kernel echo
        the robot's greeting back to the robot."""
        wait_for(lambda: not self.robot.connected(), 5, "the robot still connected after " + ending)

        # Just after a hang-up the node may still answer EIO for a moment.
        def settings():
            fd = os.open(NODE, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                return fd, termios.tcgetattr(fd)
            except termios.error:
                os.close(fd)
                return None
        fd, attrs = wait_for(settings, 5, "the node's settings could not be read after " + ending)
        try:
            t = now()

            # An open whose connection the robot was not ready for yet hangs
            # up at once; a program opens it again, as drovoWii does.
            def connected():
                nonlocal fd
                if self.robot.connected():
                    return True
                p = select.poll()
                p.register(fd, select.POLLIN)
                if any(ev & (select.POLLHUP | select.POLLERR) for _, ev in p.poll(0)):
                    os.close(fd)
                    fd = os.open(NODE, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                return False
            wait_for(connected, 5, "the robot not connected again by an open of the node")
            time.sleep(1.0)
            echoed = self.robot.wire(t)
        finally:
            os.close(fd)
        iflag, oflag, lflag = attrs[0], attrs[1], attrs[3]
        flags = " ".join(("" if on else "-") + name for name, on in (
            ("echo", lflag & termios.ECHO), ("icanon", lflag & termios.ICANON), ("isig", lflag & termios.ISIG),
            ("opost", oflag & termios.OPOST), ("onlcr", oflag & termios.ONLCR), ("icrnl", iflag & termios.ICRNL),
            ("clocal", attrs[2] & termios.CLOCAL), ("crtscts", attrs[2] & termios.CRTSCTS)))
        self.notes.append("node after %s: %s; echoed to the robot: %d bytes %r" % (ending, flags, len(echoed), echoed[:40]))
        check(not echoed, "after %s the kernel echoed %r back to the robot (settings left: %s)" % (ending, echoed, flags))
        wait_for(lambda: not self.robot.connected(), 5, "the robot still connected after the node's check")
