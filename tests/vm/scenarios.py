#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The scenario table, run inside the test VM (tests/vm/run.sh boots it):
drovoWii under test against the real hid-wiimote, driven by a remote on
/dev/uhid, and the real rfcomm tty, whose far end is an RFCOMM socket on
btvirt's other controller. Each row checks the bytes on the robot's wire
and drovoWii's console lines; a few rows measure the kernel instead.

argv[1] is BUILD[:ROW,ROW...]: the build directory holding drovoWii, and
the rows to run (all when none are named). The table and the measurements
go to /run/vmtest/report (the results share), each row's wire and console
to /run/vmtest/ROW.log. Exits 0 when every row passed.
"""
import fcntl
import os
import re
import signal
import struct
import subprocess
import sys
import termios
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmkit import RfcommRobot, UhidRemote, address, now  # noqa: E402

RESULTS = "/run/vmtest"
NODE = "/dev/rfcomm1"
STOP = (0, 0)
SMALLEST_RCVBUF = 1  # the kernel raises it to its minimum


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_for(cond, timeout, what):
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


def forward(f):
    return f[0] >= 5 and f[1] >= 5


def backward(f):
    return f[0] <= -5 and f[1] <= -5


def still(f):
    return abs(f[0]) <= 3 and abs(f[1]) <= 3


def queued(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.TIOCOUTQ, b"\0" * 4))[0]


class Drovo:
    """drovoWii under test, its console (standard output and error, merged)
    read line by line with each line's time."""

    def __init__(self, tb, *args):
        self.tb = tb
        self.start = now()
        self.proc = subprocess.Popen([tb.drovo, "--no-config", *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        tb.runs.append(self)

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
                    for m in [re.search(r"Write successfully gauche= *(-?\d+)\tdroite= *(-?\d+)", line)] if m]

    def end(self, sig, timeout=10):
        if sig is not None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure("drovoWii did not end within %g s" % timeout)
        self.reader.join(5)
        return self.proc.returncode

    def console(self):
        with self.lock:
            return ["%8.3f %s" % (t - self.start, line) for t, line in self.lines]


class Testbed:
    def __init__(self, build):
        self.drovo = os.path.join(build, "drovoWii")
        self.notes = []  # measurements, for the report
        self.runs = []
        self.endings = []  # (ending, node settings, bytes echoed)
        self.btvirt = subprocess.Popen(["btvirt", "-l2"], stdout=open(RESULTS + "/btvirt.log", "w"),
                                       stderr=subprocess.STDOUT)
        wait_for(lambda: os.path.exists("/sys/class/bluetooth/hci1"), 10, "btvirt made no hci1")
        for hci in ("hci0", "hci1"):
            subprocess.run(["hciconfig", hci, "up"], check=True)
        subprocess.run(["hciconfig", "hci0", "piscan"], check=True)
        self.robot_addr, self.drovo_addr = address("hci0"), address("hci1")
        subprocess.run(["rfcomm", "-i", "hci1", "bind", "1", self.robot_addr, "1"], check=True)
        self.robot = RfcommRobot(self.robot_addr)
        self.remote = UhidRemote()
        self.remote.create()
        wait_for(self.remote_bound, 10, "hid-wiimote did not bind the remote as gen10")

    def remote_bound(self):
        for d in os.listdir("/sys/bus/hid/devices"):
            try:
                with open("/sys/bus/hid/devices/%s/devtype" % d) as f:
                    if f.read().strip() == "gen10":
                        return True
            except OSError:
                pass
        return False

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

    def node_after(self, ending):
        """The node's settings as the ending left them, and whether the next
        program to open it (this one, reading nothing) makes the kernel echo
        the robot's greeting back to the robot."""
        wait_for(lambda: not self.robot.connected(), 5, "the robot still connected after " + ending)
        fd = os.open(NODE, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            attrs = termios.tcgetattr(fd)
            t = now()
            wait_for(self.robot.connected, 5, "the robot not connected again by an open of the node")
            time.sleep(1.0)
            echoed = self.robot.wire(t)
        finally:
            os.close(fd)
        iflag, oflag, lflag = attrs[0], attrs[1], attrs[3]
        flags = " ".join(("" if on else "-") + name for name, on in (
            ("echo", lflag & termios.ECHO), ("icanon", lflag & termios.ICANON), ("isig", lflag & termios.ISIG),
            ("opost", oflag & termios.OPOST), ("onlcr", oflag & termios.ONLCR), ("icrnl", iflag & termios.ICRNL),
            ("clocal", attrs[2] & termios.CLOCAL), ("crtscts", attrs[2] & termios.CRTSCTS)))
        self.endings.append((ending, flags, len(echoed)))
        self.notes.append("node after %s: %s; echoed to the robot: %d bytes %r" % (ending, flags, len(echoed), echoed[:40]))
        check(not echoed, "after %s the kernel echoed %r back to the robot (settings left: %s)" % (ending, echoed, flags))
        wait_for(lambda: not self.robot.connected(), 5, "the robot still connected after the node's check")


def drive_with_noise(tb):
    t0 = now()
    d = tb.start()
    tb.ctx = d
    tb.remote.set(y=40)
    tb.wait_frame(forward, t0, 5, "no frame with both wheels forward while tilted forward")
    t = now()
    tb.remote.set(x=40, y=0)
    tb.wait_frame(lambda f: f[0] >= 5 and f[1] <= -5, t, 5, "no frame turning right while rolled right")
    t = now()
    tb.level()
    tb.wait_frame(still, t, 5, "no frame near zero once level")
    time.sleep(0.5)
    frames, texts, stray = decode(tb.robot.wire(t0))
    check(texts[:2] == ["help\r\n", "pilot\r\n"], "the wire began %r, not help and pilot" % texts[:2])
    check(stray == 0, "%d bytes on the wire are in no frame or text" % stray)
    check(all(-40 <= g <= 40 and -40 <= r <= 40 for g, r in frames), "a frame out of -40..40")
    printed = d.frames_printed()
    rest = iter(frames)
    check(printed and all(f in rest for f in printed),
          "the console's frames are not the wire's, in order: %s vs %s" % (printed[-5:], frames[-5:]))
    d.wait(r"battery at 78%", 1)


def suspend_resume(tb):
    d = tb.ctx
    tb.remote.set(y=40)
    tb.wait_frame(forward, now(), 3, "not driving forward before A")
    t = now()
    tb.remote.press_a()
    d.wait(r"suspend", 3, since=t)
    wait_for(lambda: tb.remote.led_state() == "---4", 2, "the remote was not sent LED 4 alone on suspend")
    time.sleep(0.3)
    t1 = now()
    time.sleep(0.5)
    check(tb.frames(t1) and all(f == STOP for f in tb.frames(t1)), "suspended and tilted, frames %s" % tb.frames(t1))
    tb.level()
    time.sleep(0.2)
    t = now()
    tb.remote.press_a()
    d.wait(r"activate", 3, since=t)
    wait_for(lambda: tb.remote.led_state() == "1---", 2, "the remote was not sent LED 1 alone on resume")
    tb.remote.set(y=40)
    tb.wait_frame(forward, t, 3, "not driving forward after A again")


def rumble_battery(tb):
    time.sleep(0.3)  # the last A's rumble ends
    pulses = [(a[0], b[0]) for a, b in zip(tb.remote.rumbles[0::2], tb.remote.rumbles[1::2]) if a[1] == 1 and b[1] == 0]
    tb.notes.append("rumble pulses at calibration and at each A: %s ms; changes %s" % (
        [round((b - a) * 1000) for a, b in pulses], [(round(t - tb.ctx.start, 3), v) for t, v in tb.remote.rumbles]))
    check(len(pulses) >= 3, "%d rumble pulses, not one at calibration and one at each A" % len(pulses))
    check(all(0.1 <= b - a <= 0.5 for a, b in pulses), "a rumble pulse not about 150 ms")
    tb.remote.set(battery=0x20)
    tb.ctx.wait(r"battery at 78%", 1)


def sigterm(tb):
    d = tb.ctx
    tb.remote.set(y=40)
    tb.wait_frame(forward, now(), 3, "not driving forward before SIGTERM")
    t = now()
    rc = d.end(signal.SIGTERM)
    check(rc == -signal.SIGTERM, "ended with %s, not by SIGTERM" % rc)
    d.wait(r"caught SIGTERM; stopping the robot", 1)
    check(tb.frames(t) and tb.frames(t)[-1] == STOP, "the last frame after SIGTERM %s, not the stop" % tb.frames(t)[-3:])
    check(tb.remote.led_state() == "----", "LEDs at the end %s, not all off" % tb.remote.led_state())
    tb.node_after("SIGTERM")


def sigkill(tb):
    d = tb.start()
    tb.remote.set(y=40)
    tb.wait_frame(forward, now(), 5, "not driving forward")
    t = now()
    rc = d.end(signal.SIGKILL)
    check(rc == -signal.SIGKILL, "ended with %s, not by SIGKILL" % rc)
    wait_for(lambda: tb.frames(t) and tb.frames(t)[-1] == STOP, 3, "the guardian's stop did not arrive after SIGKILL")
    tb.node_after("SIGKILL")


def stale_tilt(tb):
    d = tb.start()
    tb.remote.set(y=40)
    tb.wait_frame(forward, now(), 5, "not driving forward")
    t = now()
    tb.remote.set(noise=0)  # lying still, tilted: the input core sends nothing
    d.wait(r"stopped reporting its tilt; the robot is stopped", 4, since=t)
    t1 = now()
    time.sleep(0.5)
    check(all(f == STOP for f in tb.frames(t1)), "after the stale-tilt stop, frames %s" % tb.frames(t1))
    tb.notes.append("stale tilt: the stop line %.2f s after the remote lay still" % (d.find(r"stopped reporting", t)[0] - t))
    d.end(signal.SIGTERM)
    tb.node_after("SIGTERM after a stale tilt")


def remote_lost_back(tb):
    d = tb.start("--reconnect")
    tb.remote.set(y=40)
    tb.wait_frame(forward, now(), 5, "not driving forward")
    t = now()
    tb.remote.destroy()
    d.wait(r"the link to Wii Remote \S+ was lost; stopping the robot", 5, since=t)
    d.wait(r"waiting for Wii Remote", 5, since=t)
    time.sleep(0.5)
    after = tb.frames(t)
    stop = after.index(STOP) if STOP in after else None
    check(stop is not None and not any(forward(f) for f in after[stop:]),
          "after the remote's loss, frames %s: no stop, or drive after it" % after[-5:])
    t = now()
    tb.level()
    tb.remote.create()
    d.wait(r"final ref", 10, since=t)
    tb.remote.set(y=40)
    time.sleep(1)
    t1 = now()
    time.sleep(0.5)
    check(tb.frames(t1) and all(f == STOP for f in tb.frames(t1)), "back and tilted, not suspended: %s" % tb.frames(t1))
    tb.level()
    time.sleep(0.3)
    t = now()
    tb.remote.press_a()
    d.wait(r"activate", 3, since=t)
    tb.remote.set(y=40)
    tb.wait_frame(forward, t, 3, "not driving after A once the remote is back")
    d.end(signal.SIGTERM)
    tb.node_after("SIGTERM after the remote came back")


def robot_dropped_back(tb):
    d = tb.start("--reconnect")
    tb.remote.set(y=40)
    tb.wait_frame(forward, now(), 5, "not driving forward")
    t = now()
    subprocess.run(["hcitool", "-i", "hci0", "dc", tb.drovo_addr], check=True)
    d.wait(r"the robot's link on %s was lost" % NODE, 5, since=t)
    line = d.wait(r"is back", 10, since=t)
    tb.notes.append("robot link dropped: back %.2f s after hcitool dc" % (line[0] - t))
    d.wait(r"the robot is back; level the Wii Remote and press A", 5, since=t)
    t1 = now()
    time.sleep(0.5)
    texts = decode(tb.robot.wire(t))[1]
    check(texts[:2] == ["help\r\n", "pilot\r\n"], "after the link came back the wire began %r, not help and pilot" % texts)
    frames = tb.frames(t1)
    check(frames and all(f == STOP for f in frames), "back and tilted, not suspended: %s" % frames[-5:])
    tb.level()
    time.sleep(0.3)
    t = now()
    tb.remote.press_a()
    d.wait(r"activate", 3, since=t)
    tb.remote.set(y=40)
    tb.wait_frame(forward, t, 3, "not driving after A once the robot is back")
    d.end(signal.SIGTERM)
    tb.node_after("SIGTERM after the robot came back")


NOTHING_ANSWERS = None  # set from the robot's address


def robot_off(tb, off):
    """A robot switched off: its controller answers no page, and nothing
    listens on the channel."""
    if off:
        tb.robot.refuse()
        subprocess.run(["hciconfig", "hci0", "noscan"], check=True)
    else:
        subprocess.run(["hciconfig", "hci0", "piscan"], check=True)
        tb.robot.come_back()


def robot_absent(tb):
    robot_off(tb, True)
    t = now()
    try:
        d = Drovo(tb)
        rc = d.end(None, 20)
    finally:
        robot_off(tb, False)
    tb.notes.append("no robot at start: drovoWii ended with %s after %.2f s: %s" %
                    (rc, now() - t, [line for _, line in d.lines][-2:]))
    d.wait(NOTHING_ANSWERS % re.escape(tb.robot_addr), 1)
    check(not d.find(r"not a terminal"), "said 'not a terminal'")
    check(not d.find(r"did not keep"), "said the node did not keep its settings, where nothing answers")
    check(rc == 255, "ended with %s, not 255" % rc)


def robot_absent_reconnect(tb):
    robot_off(tb, True)
    t = now()
    try:
        d = Drovo(tb, "--reconnect")
        d.wait(NOTHING_ANSWERS % re.escape(tb.robot_addr), 10)
        time.sleep(2)
        check(d.proc.poll() is None, "with --reconnect it ended (%s) while the robot was not there" % d.proc.poll())
    finally:
        robot_off(tb, False)
    wait_for(tb.robot.connected, 10, "the robot, back, was not connected to")
    time.sleep(3)
    frames, texts, _ = decode(tb.robot.wire(t))
    check(texts[:2] == ["help\r\n", "pilot\r\n"], "once the robot came, the wire began %r, not help and pilot" % texts)
    check(frames, "no frames once the robot came")
    d.end(signal.SIGTERM)
    tb.node_after("SIGTERM after the robot came at last")


# What fills the robot's smallest receive buffer (SO_RCVBUF 1: 2304 bytes
# of payload, as rfcomm counts it) at once: without it the 3-byte frames
# of drovoWii would take 77 s to fill it before the kernel stops granting
# credits. Then single bytes, each an RFCOMM frame of its own, spend the
# credits the sender still holds (some 20 frames' worth), which would let
# 2 s of drive frames through. Together they stand for a robot whose
# module's buffer is already full.
PAD = b"\xff" * 2304
CREDIT_SPENDERS = 40


def stall(tb, ending):
    """Drives forward; the robot stops reading, its receive buffer at its
    smallest and filled; halfway through 3 s the tilt turns backward; then
    the robot reads again. Measures the far end's buffer and the queue on
    drovoWii's side, and counts the stale frames after the far end's."""
    tb.robot.rcvbuf = SMALLEST_RCVBUF
    try:
        d = tb.start()
        tb.remote.set(y=40)
        tb.wait_frame(forward, now(), 5, "not driving forward")
        probe = os.open(NODE, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        samples = []
        t_pause = now()
        # Just after a frame, so that the filling is gone before the next
        # frame is due and drovoWii finds it queued, and drops it.
        n = len(tb.robot.received())
        wait_for(lambda: len(tb.robot.received()) > n, 1, "no frame came")
        tb.robot.pause()
        os.write(probe, PAD)
        for _ in range(CREDIT_SPENDERS):
            os.write(probe, b"\xff")
        while now() < t_pause + 1.5:
            samples.append((now() - t_pause, queued(probe)))
            time.sleep(0.05)
        tb.remote.set(y=-40)
        if ending == "SIGKILL":
            time.sleep(0.5)
            t_kill = now()
            rc = d.end(signal.SIGKILL)
            check(rc == -signal.SIGKILL, "ended with %s, not by SIGKILL" % rc)
        while now() < t_pause + 3.0:
            samples.append((now() - t_pause, queued(probe)))
            time.sleep(0.05)
        t_resume = now()
        tb.robot.resume()
        wait_for(lambda: tb.robot.received() and tb.robot.received()[-1][0] >= t_resume, 3, "nothing came after the robot read again")
        time.sleep(1.0)
        os.close(probe)
        chunks = [(t, c) for t, c in tb.robot.received() if t >= t_resume]
        far = len(chunks[0][1])
        check(PAD in chunks[0][1], "the robot's first read after the stall did not hold the bytes that filled it")
        far = len(chunks[0][1].replace(PAD, b"", 1).replace(b"\xff" * 2, b"").lstrip(b"\xff")) + len(PAD)
        first_queued = next((t for t, q in samples if q), None)
        tb.notes.append("stall (%s): the far end's socket held %d bytes beyond the 2304 that filled it (%d frames); "
                        "TIOCOUTQ on drovoWii's side first non-zero %s s after the robot stopped, values %s" % (
                            ending, far - len(PAD), (far - len(PAD)) // 3, "%.2f" % first_queued if first_queued is not None else "never",
                            sorted(set(q for _, q in samples))))
        after = decode(b"".join(c for _, c in chunks)[far:].lstrip(b"\xff"))[0]
        if ending == "SIGKILL":
            check(STOP in after, "the guardian's stop never arrived once the robot read again: %s" % after[:10])
            stale = after.index(STOP)
            tb.notes.append("stall (SIGKILL): %d frames after the far end's before the stop" % stale)
            check(stale <= 1, "%d stale frames before the guardian's stop: %s" % (stale, after[:stale + 1]))
            tb.node_after("SIGKILL while the robot was not taking data")
        else:
            current = next((i for i, f in enumerate(after) if backward(f)), None)
            check(current is not None, "no current (backward) frame once the robot read again: %s" % after[:10])
            tb.notes.append("stall: %d frames after the far end's before the current one; console: %s" % (
                current, [line for _, line in d.lines if "taking data" in line or "takes data" in line]))
            check(current <= 1, "%d stale frames before the current command: %s" % (current, after[:current + 1]))
            d.wait(r"is not taking data", 1, since=t_pause)
            d.wait(r"takes data again", 2, since=t_resume)
            t = now()
            rc = d.end(signal.SIGTERM)
            check(tb.frames(t)[-1:] == [STOP], "the last frame after SIGTERM not the stop")
            tb.node_after("SIGTERM after a stall")
    finally:
        tb.robot.rcvbuf = None


def stall_driving(tb):
    stall(tb, "driving")


def stall_sigkill(tb):
    stall(tb, "SIGKILL")


def second_refused(tb):
    d = tb.start()
    tb.remote.set(y=40)
    tb.wait_frame(forward, now(), 5, "not driving forward")
    t = now()
    e = Drovo(tb)
    rc = e.end(None, 10)
    check(rc == 255, "the second drovoWii ended with %s, not 255" % rc)
    e.wait(r"is in use by another program", 1)
    time.sleep(0.5)
    frames, texts, _ = decode(tb.robot.wire(t))
    check(not texts, "the second drovoWii sent %r" % texts)
    check(frames and forward(frames[-1]), "the first drovoWii stopped driving: %s" % frames[-3:])
    d.end(signal.SIGTERM)
    tb.node_after("SIGTERM, a second drovoWii refused meanwhile")


def measure_queue(tb):
    """Not drovoWii: the node opened raw, the robot reading nothing. First
    numbered frames (m N N, 14 bits), one a millisecond, with the robot's
    receive buffer at its smallest, until the queue on this side has stayed
    non-empty for 50 writes; then tcflush(TCOFLUSH), one last frame, and
    the robot reads again: which frames came? Then, with the buffer at its
    default, how many bytes it takes before the queue here grows."""
    for label, rcvbuf in (("smallest SO_RCVBUF", SMALLEST_RCVBUF), ("default SO_RCVBUF", None)):
        tb.robot.rcvbuf = rcvbuf
        fd = os.open(NODE, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            attrs = termios.tcgetattr(fd)
            attrs[0] = attrs[1] = attrs[3] = 0
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
            wait_for(tb.robot.connected, 5, "the robot was not connected to")
            tb.robot.pause()
            time.sleep(0.2)
            t0 = now()
            chunk = 1 if rcvbuf else 340
            n, refused, steady, swallowed, values = 0, 0, 0, None, set()
            while n < (4000 if rcvbuf else 400000) and steady < 50:
                try:
                    os.write(fd, b"".join(bytes([ord("m"), k & 0x7f, (k >> 7) & 0x7f]) for k in range(n, n + chunk)))
                    n += chunk
                except BlockingIOError:
                    refused += 1
                q = queued(fd)
                values.add(q)
                steady = steady + 1 if q else 0
                if steady == 1:
                    swallowed = n - chunk
                time.sleep(0.001)
            q_before = queued(fd)
            termios.tcflush(fd, termios.TCOFLUSH)
            q_after = queued(fd)
            os.write(fd, bytes([ord("m"), 0x7f, 0x7f]))
            t_resume = now()
            tb.robot.resume()
            wait_for(lambda: tb.robot.wire(t_resume).endswith(b"m\x7f\x7f"), 10, "the frame after the flush did not arrive")
        finally:
            os.close(fd)
        wire = tb.robot.wire(t_resume)
        got = [a | b << 7 for _, a, b in (wire[i:i + 3] for i in range(0, len(wire) - 2, 3))]
        lost = sorted(set(range(n)) - set(got))
        tb.notes.append("rfcomm queue, %s: %d frames written in %.2f s, %d writes refused; the far end took %s bytes before "
                        "the queue on the writer's side stayed non-empty; TIOCOUTQ read %s, %d before tcflush(TCOFLUSH) "
                        "and %d after; on reading again %d bytes came (%d beyond whole frames), %d frames never came "
                        "(%s..%s)" % (label, n, t_resume - t0, refused, swallowed * 3 if swallowed is not None else "all",
                                      sorted(values), q_before, q_after, len(wire), len(wire) % 3, len(lost),
                                      lost[0] if lost else "-", lost[-1] if lost else "-"))
        check(refused == 0, "the rfcomm node refused %d writes" % refused)
        check(swallowed is not None, "the queue on the writer's side never stayed non-empty: the far end took all")
        check(q_after == 0, "TIOCOUTQ %d after tcflush" % q_after)
        check(len(wire) % 3 == 0 and got[-1] == 16383, "a frame cut by the flush, or the last frame not last")
        if rcvbuf:  # the numbers wrap past 16383 frames
            check(lost and lost == list(range(lost[0], n)) and lost[0] >= swallowed - 8,
                  "tcflush did not drop the queue whole, frame by frame")
        wait_for(lambda: not tb.robot.connected(), 5, "the robot still connected")
    tb.robot.rcvbuf = None


def nothing_echoed(tb):
    check(tb.endings, "no ending was checked")
    bad = [e for e in tb.endings if e[2]]
    check(not bad, "echoed after %s" % bad)


# Rows whose check waits on a change drovoWii does not have yet: their
# failure is reported, and not counted.
EXPECTED_TO_FAIL = {}

# name, what it shows, function
ROWS = [
    ("measure-queue", "the far end's buffer, TIOCOUTQ, tcflush on the rfcomm queue", measure_queue),
    ("drive", "drive with noise: frames follow tilt", drive_with_noise),
    ("suspend", "A suspends and resumes, with the LEDs sent", suspend_resume),
    ("rumble-battery", "rumble pulses and the battery", rumble_battery),
    ("sigterm", "SIGTERM: the stop last", sigterm),
    ("sigkill", "SIGKILL: the guardian's stop", sigkill),
    ("stale-tilt", "a remote lying still while tilted: the stale-tilt stop", stale_tilt),
    ("remote-lost", "remote lost, and back with --reconnect", remote_lost_back),
    ("robot-dropped", "robot link dropped, and back with --reconnect", robot_dropped_back),
    ("robot-absent", "no robot at start", robot_absent),
    ("robot-absent-reconnect", "no robot at start, --reconnect", robot_absent_reconnect),
    ("stall", "the robot takes no data 3 s while driving", stall_driving),
    ("stall-sigkill", "SIGKILL while the robot takes no data", stall_sigkill),
    ("second", "a second drovoWii on the node refused", second_refused),
    ("no-echo", "after every ending, nothing echoed to the robot", nothing_echoed),
]


def main():
    global NOTHING_ANSWERS
    build, _, names = sys.argv[1].partition(":")
    wanted = [n for n in names.split(",") if n]
    unknown = set(wanted) - {r[0] for r in ROWS}
    if unknown:
        print("scenarios: no rows named %s" % sorted(unknown), flush=True)
        return 2
    # The address as the node's sysfs attribute spells it: in lower case.
    NOTHING_ANSWERS = r"(?i)nothing answers at the robot's address %s \(rfcomm1\): is the robot on and in range\?"
    report = open(RESULTS + "/report", "w", buffering=1)

    def say(text):
        report.write(text + "\n")
        print(text, flush=True)

    say("kernel %s" % os.uname().release)
    tb = Testbed(build)
    failed = 0
    for name, what, fn in ROWS:
        if wanted and name not in wanted:
            continue
        tb.runs, tb.ctx = [], getattr(tb, "ctx", None)
        t = now()
        try:
            fn(tb)
            verdict = "pass"
        except Failure as e:
            verdict, failed = "FAIL: %s" % e, failed + 1
        except Exception:
            verdict, failed = "FAIL: %s" % traceback.format_exc().strip().splitlines()[-1], failed + 1
            traceback.print_exc()
        for d in tb.runs:
            if d.proc.poll() is None and d is not tb.ctx:
                d.proc.kill()
                d.proc.wait()
        with open("%s/%s.log" % (RESULTS, name), "w") as log:
            for d in tb.runs:
                log.write("console of drovoWii %s\n" % " ".join(d.proc.args[1:]))
                log.write("\n".join(d.console()) + "\n")
            log.write("wire (seconds from the row's start)\n")
            for tc, c in tb.robot.received():
                if tc >= t:
                    log.write("%8.3f %s\n" % (tc - t, c.hex()))
            log.write("robot events\n" + "".join("%8.3f %s\n" % (te - t, e) for te, e in tb.robot.events if te >= t))
        if name in EXPECTED_TO_FAIL:
            if verdict == "pass":
                verdict = "pass, though expected to fail: take it out of EXPECTED_TO_FAIL"
            else:
                failed -= 1
                verdict = "expected to fail (%s): %s" % (EXPECTED_TO_FAIL[name], verdict)
        say("%-24s %-60s %5.1f s  %s" % (name, what, now() - t, verdict))
    for note in tb.notes:
        say("measured: " + note)
    say("rows failed: %d" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
