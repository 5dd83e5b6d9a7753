#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The far ends of drovoWii's two links inside the test VM, each in a thread
of the scenario runner:

- UhidRemote: a Wii Remote (RVL-CNT-01) on /dev/uhid, which the kernel's own
  hid-wiimote drives. It answers the driver's output reports as a remote
  does, sends core+accelerometer reports (0x31) at 100 Hz with a hand's
  noise or lying perfectly still, records the LED and rumble reports it is
  sent, and can disconnect (UHID_DESTROY) and connect again. It can stand
  for other hardware the driver meets: an extension plugged in (its id read
  from 0xa400fa, announced by the status report's extension bit), another
  product or name, or a remote that sends core buttons only (0x30).
- RfcommRobot: the robot, an RFCOMM socket listening on btvirt's hci0. It
  greets, records every byte with its arrival time, can stop reading (with
  a small SO_RCVBUF, so that the kernel stops granting credits), refuse
  connections, and drop the link from its side. It can confirm a
  connection late or never (BT_DEFER_SETUP: the kernel confirms on the
  first read), and write to drovoWii as fast as it can.

Reference: drivers/hid/hid-wiimote-core.c, drivers/hid/uhid.c and
net/bluetooth/rfcomm/sock.c of Debian's 6.1 kernel.
"""
import os
import random
import re
import select
import socket
import struct
import subprocess
import threading
import time

UHID_DESTROY, UHID_START, UHID_STOP, UHID_OPEN, UHID_CLOSE, UHID_OUTPUT = 1, 2, 3, 4, 5, 6
UHID_GET_REPORT, UHID_GET_REPORT_REPLY, UHID_CREATE2, UHID_INPUT2 = 9, 10, 11, 12
UHID_SET_REPORT, UHID_SET_REPORT_REPLY = 13, 14
UHID_EVENT_SIZE = 4 + 4376  # struct uhid_event: the type and its largest member (create2)
BUS_BLUETOOTH = 5
NEUTRAL = 0x200  # the accelerometer's raw 10-bit reading at 0 g


def now():
    return time.monotonic()


def descriptor():
    """The report IDs a Wii Remote declares: outputs 0x10-0x1a, inputs 0x20-0x3f."""
    d = bytes([0x05, 0x01, 0x09, 0x05, 0xa1, 0x01])
    d += bytes([0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x06, 0x00, 0xff])
    outs = {0x10: 1, 0x11: 1, 0x12: 2, 0x13: 1, 0x14: 1, 0x15: 1, 0x16: 21, 0x17: 6, 0x18: 21, 0x19: 1, 0x1a: 1}
    ins = {0x20: 6, 0x21: 21, 0x22: 4, 0x30: 2, 0x31: 5, 0x32: 10, 0x33: 17, 0x34: 21, 0x35: 21,
           0x36: 21, 0x37: 21, 0x3d: 21, 0x3e: 21, 0x3f: 21}
    for rid, n in outs.items():
        d += bytes([0x85, rid, 0x95, n, 0x09, 0x01, 0x91, 0x00])
    for rid, n in ins.items():
        d += bytes([0x85, rid, 0x95, n, 0x09, 0x01, 0x81, 0x00])
    return d + bytes([0xc0])


BUTTON_A = 0x0008

# The six bytes an extension answers at 0xa400fa, as hid-wiimote-core.c
# tells them apart.
EXTENSIONS = {
    "nunchuk": bytes([0x00, 0x00, 0xa4, 0x20, 0x00, 0x00]),
    "balance-board": bytes([0x00, 0x00, 0xa4, 0x20, 0x04, 0x02]),
    "pro-controller": bytes([0x00, 0x00, 0xa4, 0x20, 0x01, 0x20]),
}


class UhidRemote:
    """Tilt is in raw counts around NEUTRAL, as (x, y, z); the kernel reports
    each axis less 0x200. noise N adds -N..N to each axis of each report;
    noise 0 is a remote lying perfectly still, whose repeated values the
    input core drops."""

    def __init__(self, uniq="00:1e:35:3b:7e:6d", product=0x0306, name="Nintendo RVL-CNT-01", extension=None,
                 buttons_only=False):
        self.uniq = uniq
        self.product = product
        self.name = name
        self.extension = extension  # a key of EXTENSIONS, or None
        self.buttons_only = buttons_only  # never leaves 0x30, whatever mode it is asked for
        self.fd = os.open("/dev/uhid", os.O_RDWR | os.O_CLOEXEC)
        self.lock = threading.Lock()
        self.tilt = [NEUTRAL, NEUTRAL, NEUTRAL + 0x60]
        self.noise = 3
        self.buttons = 0
        self.battery = 0xc8
        self.drm = 0x30
        self.alive = False
        self.started = False
        self.outputs = []  # (time, report bytes) for every output report
        self.leds = []     # (time, LED bits 1..4 as a string like "1---")
        self.rumbles = []  # (time, 0|1) at each change
        self.rumble = 0
        self.sent = 0
        self.quit = False
        self.thread = threading.Thread(target=self.pump, daemon=True)
        self.thread.start()

    def create(self):
        rd = descriptor()
        body = struct.pack("<128s64s64sHHIIII", self.name.encode(), b"", self.uniq.encode(),
                           len(rd), BUS_BLUETOOTH, 0x057e, self.product, 0x8000, 0) + rd.ljust(4096, b"\0")
        with self.lock:
            os.write(self.fd, struct.pack("<I", UHID_CREATE2) + body)
            self.alive, self.drm = True, 0x30

    def destroy(self):
        with self.lock:
            os.write(self.fd, struct.pack("<I", UHID_DESTROY))
            self.alive = self.started = False

    def close(self):
        self.quit = True
        self.thread.join()
        os.close(self.fd)

    def plug(self, extension):
        """An extension plugged in (or None: pulled out). A remote says so
        unasked, with a status report; the driver then reads its id."""
        with self.lock:
            self.extension = extension
            self._status()

    def set(self, x=None, y=None, z=None, noise=None, buttons=None, battery=None):
        """Counts of tilt from neutral on each axis given."""
        with self.lock:
            for axis, value in enumerate((x, y, z)):
                if value is not None:
                    self.tilt[axis] = NEUTRAL + value + (0x60 if axis == 2 else 0)
            if noise is not None:
                self.noise = noise
            if buttons is not None:
                self.buttons = buttons
                self._report()
            if battery is not None:
                self.battery = battery

    def press_a(self, hold=0.08):
        self.set(buttons=BUTTON_A)
        time.sleep(hold)
        self.set(buttons=0)

    def led_state(self):
        with self.lock:
            return self.leds[-1][1] if self.leds else None

    def _bb(self, tilt):
        b0 = (self.buttons >> 8) & 0x1f
        b1 = self.buttons & 0x9f
        x, y, z = tilt
        b0 |= (x & 0x3) << 5
        b1 |= ((y >> 1) & 0x1) << 5
        b1 |= ((z >> 1) & 0x1) << 6
        return bytes([b0, b1])

    def _send(self, report):
        if not self.alive:
            return
        os.write(self.fd, struct.pack("<IH", UHID_INPUT2, len(report)) + report.ljust(4096, b"\0"))
        self.sent += 1

    def _report(self):
        tilt = [v + random.randint(-self.noise, self.noise) for v in self.tilt] if self.noise else self.tilt
        if self.drm == 0x31:
            self._send(bytes([0x31]) + self._bb(tilt) + bytes([(v >> 2) & 0xff for v in tilt]))
        elif self.drm == 0x30:
            self._send(bytes([0x30]) + self._bb(tilt))
        elif self.drm == 0x35:  # with an extension in use: its bytes after the accelerometer's
            self._send(bytes([0x35]) + self._bb(tilt) + bytes([(v >> 2) & 0xff for v in tilt]) + self._extension_bytes(16))
        elif self.drm == 0x32:
            self._send(bytes([0x32]) + self._bb(tilt) + self._extension_bytes(8))

    def _extension_bytes(self, n):
        """A Nunchuk at rest: stick centred, level, C and Z released."""
        return bytes([0x80, 0x80, 0x80, 0x80, 0xb0, 0x03]).ljust(n, b"\0")

    def _output(self, data):
        t = now()
        self.outputs.append((t, data))
        rid = data[0]
        if len(data) > 1 and (data[1] & 1) != self.rumble:
            self.rumble = data[1] & 1
            self.rumbles.append((t, self.rumble))
        if rid == 0x15:
            self._status()
        elif rid == 0x12:  # reporting mode
            self.drm = 0x30 if self.buttons_only else data[2]
            if data[1] & 0x02:
                self._ack(rid)
        elif rid == 0x11:  # LEDs
            bits = data[1] >> 4
            self.leds.append((t, "".join(str(i + 1) if bits & (1 << i) else "-" for i in range(4))))
            if data[1] & 0x02:
                self._ack(rid)
        elif rid == 0x16:  # write memory: no Motion Plus, and the extension's registers only with one in
            addr = (data[2] << 16) | (data[3] << 8) | data[4]
            self._ack(rid, 7 if self._absent(data[1], addr) else 0)
        elif rid == 0x17:  # read memory, 16 bytes a report; error 7: nothing there
            addr = (data[2] << 16) | (data[3] << 8) | data[4]
            size = (data[5] << 8) | data[6]
            err = 7 if self._absent(data[1], addr) else 0
            memory = bytearray(0x100)
            if not err and addr >> 16 == 0xa4:
                memory[0xfa:0x100] = EXTENSIONS[self.extension]
            off = 0
            while True:
                n = 1 if err else min(16, size - off)
                a = addr + off
                data_bytes = bytes(memory[(a & 0xff):(a & 0xff) + 16]).ljust(16, b"\0") if not err else bytes(16)
                self._send(bytes([0x21]) + self._bb(self.tilt) + bytes([((n - 1) << 4) | err, (a >> 8) & 0xff, a & 0xff])
                           + data_bytes)
                off += n
                if err or off >= size:
                    break
        elif len(data) > 1 and data[1] & 0x02:
            self._ack(rid)

    def _absent(self, space, addr):
        return bool(space & 0x04) and (addr >> 16 == 0xa6 or (addr >> 16 == 0xa4 and not self.extension))

    def _status(self):
        """Status report: buttons, LEDs and the extension bit, battery."""
        flags = (self.leds_bits() & 0xf0) | (0x02 if self.extension else 0)
        self._send(bytes([0x20]) + self._bb(self.tilt) + bytes([flags, 0, 0, self.battery]))

    def leds_bits(self):
        if not self.leds:
            return 0
        return sum(0x10 << i for i, c in enumerate(self.leds[-1][1]) if c != "-")

    def _ack(self, rid, err=0):
        self._send(bytes([0x22]) + self._bb(self.tilt) + bytes([rid, err]))

    def pump(self):
        due = now()
        while not self.quit:
            r, _, _ = select.select([self.fd], [], [], max(0, due - now()))
            with self.lock:
                if r:
                    ev = os.read(self.fd, UHID_EVENT_SIZE)
                    kind = struct.unpack_from("<I", ev)[0]
                    if kind == UHID_OUTPUT:
                        size = struct.unpack_from("<H", ev, 4 + 4096)[0]
                        self._output(ev[4:4 + size])
                    elif kind == UHID_START:
                        self.started = True
                    elif kind == UHID_STOP:
                        self.started = False
                    elif kind == UHID_GET_REPORT:
                        rid = struct.unpack_from("<I", ev, 4)[0]
                        os.write(self.fd, struct.pack("<IIHH", UHID_GET_REPORT_REPLY, rid, 5, 0).ljust(UHID_EVENT_SIZE, b"\0"))
                    elif kind == UHID_SET_REPORT:
                        rid = struct.unpack_from("<I", ev, 4)[0]
                        os.write(self.fd, struct.pack("<IIH", UHID_SET_REPORT_REPLY, rid, 5).ljust(UHID_EVENT_SIZE, b"\0"))
                if now() >= due:
                    if self.alive and self.started and (self.drm in (0x31, 0x35, 0x32) or self.buttons_only):
                        self._report()
                    due += 0.01
                    if due < now() - 0.1:
                        due = now()


SOL_BLUETOOTH, BT_DEFER_SETUP = 274, 7


def address(hci):
    out = subprocess.run(["hciconfig", hci], capture_output=True, text=True).stdout
    return re.search(r"BD Address: ([0-9A-F:]{17})", out).group(1)


class RfcommRobot:
    """Listens on channel 1 of the address given. Each connection is greeted;
    every chunk read is kept as (time, bytes) in chunks, and the events
    (accepted, hung up, ...) as (time, text) in events."""

    GREETING = b"robot ready\r\n"

    def __init__(self, addr, rcvbuf=None, confirm=0.0):
        """confirm: seconds after the accept that the robot first reads, and so
        confirms the connection (BT_DEFER_SETUP), or None: never."""
        self.addr = addr
        self.rcvbuf = rcvbuf
        self.confirm = confirm
        self.pending = None  # (socket, when to confirm it) accepted, not yet confirmed
        self.flooding = False
        self.flooded = 0  # bytes written to drovoWii while flooding
        self.lock = threading.Lock()
        self.chunks = []
        self.events = []
        self.conn = None
        self.listener = None
        self.reading = True
        self.idle = threading.Event()  # the thread has seen reading turn off
        self.quit = False
        self.listen()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def event(self, text):
        with self.lock:
            self.events.append((now(), text))

    def listen(self):
        s = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_STREAM, socket.BTPROTO_RFCOMM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.addr, 1))
        if self.confirm != 0.0:  # the kernel takes it on a bound socket only
            s.setsockopt(SOL_BLUETOOTH, BT_DEFER_SETUP, 1)
        s.listen(1)
        self.listener = s

    def refuse(self):
        """Nothing listens on the channel: a connection is refused."""
        with self.lock:
            if self.listener:
                self.listener.close()
                self.listener = None

    def come_back(self):
        with self.lock:
            if not self.listener:
                self.listen()

    def pause(self):
        """Stops reading: the kernel's receive queue fills up to SO_RCVBUF,
        and then the DLC is throttled: no more credits for the sender."""
        self.reading = False

    def resume(self):
        self.reading = True

    def flood(self, on=True):
        """Writes to drovoWii as fast as the link takes it."""
        self.flooding = on

    def hang_up(self):
        with self.lock:
            if self.conn:
                self.conn.close()
                self.conn = None
                self.events.append((now(), "robot hung up"))

    def wire(self, since=0.0):
        with self.lock:
            return b"".join(d for t, d in self.chunks if t >= since)

    def received(self):
        with self.lock:
            return list(self.chunks)

    def connected(self):
        with self.lock:
            return self.conn is not None

    def accepted(self, since=0.0):
        """When a connection was accepted (confirmed or not) since then."""
        with self.lock:
            return next((t for t, e in self.events if t >= since and e.startswith("accepted")), None)

    def _confirm_due(self):
        c, due = self.pending
        if due is None or now() < due:
            return
        self.pending = None
        # Said before the read: the kernel's connection is up only after it.
        self.event("confirming")
        try:
            c.recv(1)  # the first read confirms a deferred connection, and returns nothing
            c.send(self.GREETING)
        except OSError as e:
            c.close()
            self.event("confirm failed: %s" % e)
            return
        with self.lock:
            self.conn = c
            self.events.append((now(), "confirmed"))

    def _flood(self, conn):
        try:
            while True:
                self.flooded += conn.send(b"x" * 1000, socket.MSG_DONTWAIT)
        except OSError:
            pass

    def run(self):
        while not self.quit:
            with self.lock:
                conn, listener, reading = self.conn, self.listener, self.reading
            if not reading:
                self.idle.set()
            if self.pending:
                self._confirm_due()
                time.sleep(0.01)
                continue
            if conn is not None and self.flooding:
                self._flood(conn)
            # Always listening: a robot's module takes a new connection in
            # place of one whose far end it has not seen go yet, where a
            # connection left in the backlog would be confirmed by the
            # kernel, and its bytes read by no one.
            socks = [x for x in (listener, conn if reading else None) if x]
            if not socks:
                time.sleep(0.01)
                continue
            try:
                r, _, _ = select.select(socks, [], [], 0.01)
            except (OSError, ValueError):
                continue
            for s in r:
                if s is listener:
                    try:
                        c, peer = s.accept()
                    except OSError as e:
                        if self.listener is s:  # not closed by refuse() meanwhile
                            self.event("accept failed: %s" % e)
                        continue
                    if self.rcvbuf is not None:
                        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
                    with self.lock:
                        old, self.conn = self.conn, None
                    if old:
                        old.close()
                        self.event("dropped the old connection for a new one")
                    self.event("accepted " + peer[0])
                    if self.confirm != 0.0:
                        self.pending = (c, None if self.confirm is None else now() + self.confirm)
                        continue
                    c.send(self.GREETING)
                    with self.lock:
                        self.conn = c
                elif s is conn and self.reading:  # not paused while in select
                    try:
                        d = s.recv(4096)
                    except OSError as e:
                        d = b""
                        self.event("recv failed: %s" % e)
                    with self.lock:
                        if d:
                            self.chunks.append((now(), d))
                        elif self.conn is s:
                            s.close()
                            self.conn = None
                            self.events.append((now(), "hung up by drovoWii's side"))

    def close(self):
        self.quit = True
        self.thread.join()
        with self.lock:
            for s in (self.conn, self.listener, self.pending[0] if self.pending else None):
                if s:
                    s.close()
            self.conn = self.listener = self.pending = None
