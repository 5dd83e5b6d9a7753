#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Emulated devices of the kernel's hid-wiimote driver: Wii Remotes, Wii
Remote Plus, Balance Boards and Wii U Pro Controllers, laid out as the driver
shows them, several at once.

Run under umockdev-wrapper. It builds a umockdev testbed, says "ready ROOT" on
standard output, then takes one command a line on standard input and answers
each with "ok [VALUE]" or "error WHY". Things the program under test does to
the devices come as "event ..." lines, in order, between the answers:

  connect ADDRESS INPUTS_AFTER_MS [KIND [HANDLE]]
                                   a new device (KIND gen10, the default, gen20,
                                   balanceboard or procontroller) on the ACL link
                                   hci0:HANDLE: its HID device at once, with
                                   devtype "pending"; its battery, LEDs and input
                                   devices that long after, as the driver's probe
                                   registers them, and then devtype says the kind
                                   (then "event inputs")
  tilt X Y Z                       the remote's acceleration, in the driver's
                                   values (10 bits centred on 0)
  hand 1|0                         held in a hand (the default): the tilt
                                   trembles by 2 counts every 50 ms, as a
                                   hand's does, so the remote keeps reporting
                                   without a change of its readings; or lying
                                   still: nothing is reported while the tilt
                                   stays the same
  first-report MS                  how long after the accelerometer is opened the
                                   remote's first report comes (default 15)
  key A|B 0|1|tap                  release or press a button, or both in one
                                   go (a press shorter than a report period)
  battery PERCENT                  the battery level the device reports
  battery-text HEX|-               the battery's capacity attribute holds these
                                   bytes (hexadecimal; "-" for none)
  leds                             answers the LEDs lit, as "ok 1--4"
  node KIND                        answers the event node of the input device of
                                   this kind (core, accel, ir, balanceboard,
                                   procontroller), once registered
  looks                            answers how often the HID device's uevent
                                   was opened since it connected, or since
                                   unplug: how busily the program looks at it
  hangup [KIND]                    the input devices' nodes (or only that one's:
                                   core, accel or ir) fail reads with ENODEV
  unplug [keep-nodes] [LINGER_MS]  the device goes in the kernel's order; with
                                   keep-nodes, open nodes read on until hangup;
                                   the HID device lingers that long after its
                                   input devices went (then "event gone")
  quit

Every command but connect and quit is for the device connected last, or for
the one a last word "@ADDRESS" names. tilt and hand without an address hold
for the remotes that connect after too.

Events: "event open NAME" / "event close NAME" (NAME is an input device's kind),
"event inputs", "event gone", "event rumble 0|1", "event leds 1---" (the
program wrote the LEDs; these were lit when the event was seen, which may
already be a later write's).

The input core is emulated as the kernel runs it for hid-wiimote: an
accelerometer value equal to the last one it passed on is dropped, a change
within twice the axis fuzz is smoothed, and a report with nothing left in it is
not sent at all; reports are sent at 100 Hz only while the accelerometer is open.
"""

import atexit
import ctypes
import ctypes.util
import errno
import os
import struct
import sys
import termios
import threading
import time

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

EV_SYN, EV_KEY, EV_ABS, EV_FF = 0x00, 0x01, 0x03, 0x15
SYN_REPORT = 0
ABS_RX, ABS_RY, ABS_RZ = 0x03, 0x04, 0x05
BUTTONS = {"A": 0x130, "B": 0x131}
ACCEL_FUZZ = 2  # as hid-wiimote sets it on the accelerometer's axes
ACCEL_MIN, ACCEL_MAX, ACCEL_FLAT = -500, 500, 4
REPORT_PERIOD = 0.010
INPUT_EVENT = struct.Struct("=qqHHi")  # struct input_event on a 64-bit system
ABSINFO = struct.Struct("=iiiiii")
FF_EFFECT_SIZE = 48

IOC_WRITE, IOC_READ = 1, 2


def ioc(direction, number, size):
    return direction << 30 | size << 16 | ord("E") << 8 | number


EVIOCGNAME_BASE = ioc(IOC_READ, 0x06, 0)
EVIOCSFF = ioc(IOC_WRITE, 0x80, FF_EFFECT_SIZE)
EVIOCRMFF = ioc(IOC_WRITE, 0x81, 4)
EVIOCGABS = {ioc(IOC_READ, 0x40 + axis, ABSINFO.size): axis for axis in (ABS_RX, ABS_RY, ABS_RZ)}
SIZE_MASK = 0x3FFF << 16

NAMES = {
    "core": "Nintendo Wii Remote",
    "accel": "Nintendo Wii Remote Accelerometer",
    "ir": "Nintendo Wii Remote IR",
    "balanceboard": "Nintendo Wii Remote Balance Board",
    "procontroller": "Nintendo Wii Remote Pro Controller",
}

# What hid-wiimote makes of each kind of device: the name and product ID its
# HID device has, the value of its devtype attribute once probed, the LEDs it
# registers, its input devices in the order it registers them, and what its
# extension attribute reads. The modules of a Wii Remote register the
# accelerometer and IR, then the core input device; a Balance Board and a Pro
# Controller have no core, no accelerometer and no IR: their one input device
# is the built-in extension's, registered once it is detected. Taken from
# drivers/hid/hid-wiimote-core.c (wiimote_devtype_mods, wiimote_init_set_type,
# wiimote_dev_show, wiimote_ext_show) and hid-wiimote-modules.c.
KINDS = {
    "gen10": ("Nintendo RVL-CNT-01", 0x0306, 4, ("accel", "ir", "core"), "none"),
    "gen20": ("Nintendo RVL-CNT-01-TR", 0x0330, 4, ("accel", "ir", "core"), "none"),
    "balanceboard": ("Nintendo RVL-WBC-01", 0x0306, 1, ("balanceboard",), "balanceboard"),
    "procontroller": ("Nintendo RVL-CNT-01-UC", 0x0330, 4, ("procontroller",), "procontroller"),
}

out_lock = threading.Lock()
state_lock = threading.RLock()


def say(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def defuzz(value, old, fuzz):
    """The input core's smoothing of an absolute value (C integer division)."""

    def cdiv(a, b):
        return int(a / b)

    if fuzz:
        if old - fuzz // 2 < value < old + fuzz // 2:
            return old
        if old - fuzz < value < old + fuzz:
            return cdiv(old * 3 + value, 4)
        if old - fuzz * 2 < value < old + fuzz * 2:
            return cdiv(old + value, 2)
    return value


def make_raw(fd):
    """Input event bytes must reach the reader untouched: no flow control,
    no signal characters, no line discipline."""
    attrs = termios.tcgetattr(fd)
    attrs[0] = 0  # iflag
    attrs[1] = 0  # oflag
    attrs[2] = (attrs[2] & ~(termios.CSIZE | termios.PARENB)) | termios.CS8 | termios.CREAD
    attrs[3] = 0  # lflag
    attrs[6][termios.VMIN] = 1
    attrs[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


IN_OPEN = 0x20
IN_CLOSE_WRITE = 0x08
INOTIFY_EVENT = struct.Struct("=iIII")


class OpenCounter:
    """Counts the opens of files, each watched through one inotify instance
    for the whole testbed."""

    def __init__(self):
        self.libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "cannot watch file opens")
        self.counts = {}  # by watch descriptor
        self.on_write = {}  # by watch descriptor: called when the file is written and closed
        self.counted = threading.Condition(state_lock)
        # One instance queues its events in order: once an open of this file
        # is counted, every open before it is too.
        self.marker = os.path.join(os.environ.get("TMPDIR", "/tmp"), "drovo-opens-%d" % os.getpid())
        open(self.marker, "w").close()
        self.marker_watch = self.watch(self.marker)
        atexit.register(os.unlink, self.marker)
        threading.Thread(target=self.run, daemon=True).start()

    def watch(self, path):
        """Counts the opens of this file from now on; returns what count() takes."""
        watch = self.libc.inotify_add_watch(self.fd, path.encode(), IN_OPEN)
        if watch < 0:
            raise OSError(ctypes.get_errno(), "cannot watch " + path)
        with state_lock:
            self.counts[watch] = 0
        return watch

    def watch_writes(self, path, on_write):
        """Calls on_write() each time this file is written and closed."""
        watch = self.libc.inotify_add_watch(self.fd, path.encode(), IN_CLOSE_WRITE)
        if watch < 0:
            raise OSError(ctypes.get_errno(), "cannot watch " + path)
        with state_lock:
            self.on_write[watch] = on_write

    def count(self, watch):
        """The opens so far, those still queued in inotify included."""
        with self.counted:
            mark = self.counts[self.marker_watch] + 1
            with open(self.marker):
                pass
            if not self.counted.wait_for(lambda: self.counts[self.marker_watch] >= mark, 10):
                raise TimeoutError("the opens were not counted within 10 s")
            return self.counts.get(watch, 0)

    def reset(self, watch):
        with state_lock:
            self.counts[watch] = 0

    def run(self):
        while True:
            data = os.read(self.fd, 4096)
            offset = 0
            while offset + INOTIFY_EVENT.size <= len(data):
                watch, mask, _cookie, length = INOTIFY_EVENT.unpack_from(data, offset)
                offset += INOTIFY_EVENT.size + length
                if mask & IN_OPEN:
                    with self.counted:
                        if watch in self.counts:
                            self.counts[watch] += 1
                        self.counted.notify_all()
                if mask & IN_CLOSE_WRITE:
                    with state_lock:
                        on_write = self.on_write.get(watch)
                    if on_write:
                        on_write()


class EventNode(UMockdev.IoctlBase):
    """One input device's /dev/input/eventN, answering what libxwiimote asks of it."""

    def __init__(self, kind, devnode, master):
        super().__init__()
        self.kind = kind
        self.devnode = devnode
        self.master = master
        self.clients = 0
        self.dead = False
        self.opened_at = 0.0
        self.absinfo = {ABS_RX: 0, ABS_RY: 0, ABS_RZ: 0}  # a new input device starts at 0
        self.keys = {}
        self.connect("client-connected", self.on_connected)
        self.connect("client-vanished", self.on_vanished)

    def on_connected(self, _handler, _client):
        with state_lock:
            self.clients += 1
            if self.clients == 1:
                self.opened_at = time.monotonic()
        say("event open " + self.kind)

    def on_vanished(self, _handler, _client):
        with state_lock:
            self.clients -= 1
        say("event close " + self.kind)

    def do_handle_ioctl(self, client):
        request = client.get_request()
        arg = client.get_arg()
        if request & ~SIZE_MASK == EVIOCGNAME_BASE:
            size = (request & SIZE_MASK) >> 16
            name = NAMES[self.kind].encode() + b"\0"
            name = name[:size]
            arg.resolve(0, size).update(0, name)
            client.complete(len(name), 0)
        elif self.kind == "accel" and request in EVIOCGABS:
            axis = EVIOCGABS[request]
            with state_lock:
                value = self.absinfo[axis]
            info = ABSINFO.pack(value, ACCEL_MIN, ACCEL_MAX, ACCEL_FUZZ, ACCEL_FLAT, 0)
            arg.resolve(0, ABSINFO.size).update(0, info)
            client.complete(0, 0)
        elif self.kind == "core" and request == EVIOCSFF:
            effect = arg.resolve(0, FF_EFFECT_SIZE)
            data = bytearray(effect.retrieve())
            if struct.unpack_from("=h", data, 2)[0] == -1:
                effect.update(2, struct.pack("=h", 0))
            client.complete(0, 0)
        elif self.kind == "core" and request == EVIOCRMFF:
            client.complete(0, 0)
        else:
            client.complete(-1, errno.EINVAL)
        return True

    def do_handle_read(self, client):
        if not self.dead:
            return False  # the bytes written to the node's other end
        client.complete(-1, errno.ENODEV)
        return True

    def do_handle_write(self, client):
        data = bytes(client.get_arg().retrieve())
        if self.dead:
            client.complete(-1, errno.ENODEV)
            return True
        for offset in range(0, len(data) - INPUT_EVENT.size + 1, INPUT_EVENT.size):
            _sec, _usec, kind, _code, value = INPUT_EVENT.unpack_from(data, offset)
            if kind == EV_FF and self.kind == "core":
                say("event rumble %d" % (1 if value else 0))
        client.complete(len(data), 0)
        return True

    def send(self, *reports):
        """Passes reports (each a list of events, then a SYN_REPORT) to whoever
        has the node open, in one write, as evdev does; with nobody reading,
        the kernel drops them."""
        reports = [report for report in reports if report]
        if self.dead or self.clients == 0 or not reports:
            return
        payload = b""
        now = time.time()
        for report in reports:
            for kind, code, value in report + [(EV_SYN, SYN_REPORT, 0)]:
                payload += INPUT_EVENT.pack(int(now), int(now * 1e6) % 1000000, kind, code, value)
        os.write(self.master, payload)

    def hang_up(self):
        """Reads fail from now on; a reader blocked in poll is woken, as the
        kernel's evdev_hangup does."""
        if self.dead:
            return
        self.dead = True
        os.write(self.master, INPUT_EVENT.pack(0, 0, EV_SYN, SYN_REPORT, 0))


class Device:
    """One device of hid-wiimote: a HID device and what the driver hangs under it."""

    def __init__(self, address, kind, hid, tilt, hand, looks):
        self.address = address
        self.kind = kind
        self.hid = hid  # its /sys path
        self.nodes = {}  # input kind -> EventNode
        self.paths = {}  # input kind -> (input device path, event node path)
        self.leds = []
        self.battery = None
        self.capacity = "100\n"
        self.tilt = dict(tilt)
        self.hand = hand
        self.tick = 0
        self.gone = False
        self.looks = looks  # the watch of its uevent's opens


class Emulator:
    def __init__(self):
        self.testbed = UMockdev.Testbed.new()
        self.root = self.testbed.get_root_dir()
        self.hid_devices = 0  # the kernel's count of HID devices added
        self.next_input = 20
        self.next_event = 10
        self.devices = {}  # by address in lower case
        self.current = None  # the device connected last
        self.tilt = {ABS_RX: 0, ABS_RY: 0, ABS_RZ: 0}
        self.hand = True
        self.first_report = 0.015
        self.keep = []  # handlers must outlive their nodes
        self.opens = OpenCounter()
        self.stop = False
        self.streamer = threading.Thread(target=self.stream, daemon=True)
        self.streamer.start()

    def add(self, record):
        self.testbed.add_from_string(record)
        return "/sys" + record.split("\n", 1)[0][3:]

    def device(self, address, needed=True):
        """The device a command is for: the one named, or the one connected last."""
        with state_lock:
            device = self.devices.get(address.lower()) if address else self.current
        if device is None and needed:
            raise ValueError("no device %s is connected" % (address or ""))
        return device

    def connect(self, address, inputs_after_ms, kind, handle):
        hid_name, product, _leds, _inputs, _extension = KINDS[kind]
        with state_lock:
            self.hid_devices += 1
            hid_id = "0005:057E:%04X.%04X" % (product, self.hid_devices)
            if handle is None:
                handle = 255 + self.hid_devices
            # The driver is bound at once; what it is, it says after probing.
            hid = self.add(
                "P: /devices/virtual/bluetooth/hci0/hci0:%d/%s\n"
                "E: DRIVER=wiimote\n"
                "E: HID_ID=0005:0000057E:0000%04X\n"
                "E: HID_NAME=%s\n"
                "E: HID_PHYS=00:1a:7d:da:71:13\n"
                "E: HID_UNIQ=%s\n"
                "E: MODALIAS=hid:b0005g0000v0000057Ep0000%04X\n"
                "E: SUBSYSTEM=hid\n"
                "A: devtype=pending\\n\n"
                "A: extension=none\\n\n"
                "L: driver=../../../../../../bus/hid/drivers/wiimote\n"
                % (handle, hid_id, product, hid_name, address.lower(), product)
            )
            looks = self.opens.watch(self.root + hid + "/uevent")
            device = Device(address.lower(), kind, hid, self.tilt, self.hand, looks)
            device.hid_id = hid_id
            self.devices[device.address] = device
            self.current = device
        timer = threading.Timer(inputs_after_ms / 1000.0, self.probe, args=(device,))
        timer.daemon = True
        timer.start()

    def add_input(self, device, kind):
        number = self.next_input
        event = self.next_event
        self.next_input += 1
        self.next_event += 1
        base = device.hid[4:]
        input_path = self.add(
            "P: %s/input/input%d\n"
            "E: SUBSYSTEM=input\n"
            'E: NAME="%s"\n'
            "A: name=%s\n" % (base, number, NAMES[kind], NAMES[kind])
        )
        devnode = "/dev/input/event%d" % event
        event_path = self.add(
            "P: %s/input/input%d/event%d\n"
            "N: input/event%d\n"
            "E: SUBSYSTEM=input\n"
            "E: DEVNAME=%s\n"
            "E: MAJOR=13\n"
            "E: MINOR=%d\n"
            "A: dev=13:%d\n" % (base, number, event, event, devnode, 64 + event, 64 + event)
        )
        master = self.testbed.get_dev_fd(devnode)
        make_raw(master)
        node = EventNode(kind, devnode, master)
        self.testbed.attach_ioctl(devnode, node)
        self.keep.append(node)
        device.nodes[kind] = node
        device.paths[kind] = (input_path, event_path)

    def probe(self, device):
        """What the driver registers once it knows the device: the modules of
        its kind (battery, LEDs, then the accelerometer, IR and core input
        devices), its devtype, then a built-in extension's input device, and a
        change event on the HID device."""
        _name, _product, led_count, inputs, extension = KINDS[device.kind]
        with state_lock:
            if device.gone:
                return
            base = device.hid[4:]
            device.battery = self.add(
                "P: %s/power_supply/wiimote_battery_%s\n"
                "E: SUBSYSTEM=power_supply\n"
                "E: POWER_SUPPLY_NAME=wiimote_battery_%s\n"
                "A: capacity=0\n"
                "A: type=Battery\n" % (base, device.address, device.address)
            )
            self.testbed.set_attribute(device.battery, "capacity", device.capacity)
            for led in range(led_count):
                device.leds.append(
                    self.add(
                        "P: %s/leds/%s:blue:p%d\n"
                        "E: SUBSYSTEM=leds\n"
                        "A: brightness=0\n"
                        "A: max_brightness=1\n" % (base, device.hid_id, led)
                    )
                )
            # libxwiimote sets the four LEDs one after the other: the last one
            # written ends a change. The others are watched too, so that
            # inotify never merges two changes into one event of the last.
            for path in device.leds:
                last = path == device.leds[-1]
                self.opens.watch_writes(
                    self.root + path + "/brightness",
                    (lambda device=device: self.led_written(device)) if last else (lambda: None),
                )
            for kind in inputs:
                if kind in ("accel", "ir", "core"):
                    self.add_input(device, kind)
            self.testbed.set_attribute(device.hid, "devtype", device.kind + "\n")
            for kind in inputs:
                if kind not in ("accel", "ir", "core"):
                    self.add_input(device, kind)
            self.testbed.set_attribute(device.hid, "extension", extension + "\n")
            self.uevent(device.hid, "change")
        say("event inputs")

    def key(self, device, name, how):
        with state_lock:
            node = device and device.nodes.get("core")
            if node is None:
                return
            if how == "tap":
                if node.keys.get(name, 0) == 0:
                    node.send([(EV_KEY, BUTTONS[name], 1)], [(EV_KEY, BUTTONS[name], 0)])
                return
            down = int(how)
            if node.keys.get(name, 0) != down:
                node.keys[name] = down
                node.send([(EV_KEY, BUTTONS[name], down)])

    def stream(self):
        next_at = time.monotonic()
        while not self.stop:
            next_at += REPORT_PERIOD
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            else:
                next_at = time.monotonic()
            with state_lock:
                for device in self.devices.values():
                    node = device.nodes.get("accel")
                    if not node or node.clients == 0 or time.monotonic() - node.opened_at < self.first_report:
                        continue
                    events = []
                    # Within one count of the record's 0..255 (4 of the
                    # driver's): the input core smooths the tremble to 1.
                    # A hand trembles a few times a second: a report every
                    # 50 ms keeps the remote talking without flooding the
                    # emulation with the program's reads of the axes.
                    device.tick += 1
                    tremble = 2 if device.hand and (device.tick // 5) % 2 else 0
                    for axis in (ABS_RX, ABS_RY, ABS_RZ):
                        value = defuzz(device.tilt[axis] + tremble, node.absinfo[axis], ACCEL_FUZZ)
                        if value != node.absinfo[axis]:
                            node.absinfo[axis] = value
                            events.append((EV_ABS, axis, value))
                    node.send(events)

    def led_written(self, device):
        with state_lock:
            say("event leds " + self.read_leds(device))

    def read_leds(self, device):
        shown = ""
        for number, path in enumerate(device.leds):
            try:
                with open(self.root + path + "/brightness") as f:
                    lit = f.read().strip() not in ("", "0")
            except OSError:
                lit = False
            shown += str(number + 1) if lit else "-"
        return shown

    def hang_up(self, device, kind=None):
        with state_lock:
            if device:
                for name, node in device.nodes.items():
                    if kind is None or name == kind:
                        node.hang_up()

    def uevent(self, path, action):
        """Sends a uevent to every listener. umockdev aborts when a listener
        closes its socket between its connect and its send, as a program does
        that closes a monitor on a loss: the send runs in a child, and again
        if the child died, to those that still listen."""
        for _ in range(3):
            pid = os.fork()
            if pid == 0:
                try:
                    self.testbed.uevent(path, action)
                finally:
                    os._exit(0)
            _, status = os.waitpid(pid, 0)
            if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0:
                return
        raise RuntimeError("the %s uevent of %s could not be sent" % (action, path))

    def remove(self, path):
        self.uevent(path, "remove")
        self.testbed.remove_device(path)

    def unplug(self, device, keep_nodes, linger_ms):
        """The kernel's order: each input device's node hangs up and goes, then
        the input device, a built-in extension's first; then the LEDs, the
        battery and the HID device."""
        with state_lock:
            if device is None:
                return
            device.gone = True
            self.opens.reset(device.looks)
            for kind in ("balanceboard", "procontroller", "core", "accel", "ir"):
                node = device.nodes.get(kind)
                if node is None:
                    continue
                if not keep_nodes:
                    # The kernel refuses a dead input device's opens from the
                    # moment its readers fail (ENODEV, then ENOENT once the
                    # node is gone): a program woken by the hang-up must not
                    # open the remains again while the removal goes on.
                    try:
                        os.unlink(self.root + node.devnode)
                    except OSError:
                        pass
                    node.hang_up()
                input_path, event_path = device.paths[kind]
                self.remove(event_path)
                self.remove(input_path)
        if linger_ms:
            timer = threading.Timer(linger_ms / 1000.0, self.remove_hid, args=(device,))
            timer.daemon = True
            timer.start()
        else:
            self.remove_hid(device)

    def remove_hid(self, device):
        with state_lock:
            for path in device.leds + ([device.battery] if device.battery else []):
                self.remove(path)
            self.remove(device.hid)
            if self.devices.get(device.address) is device:
                del self.devices[device.address]
        say("event gone")

    def command(self, words):
        address = None
        if len(words) > 1 and words[-1].startswith("@"):
            address = words[-1][1:]
            words = words[:-1]
        verb = words[0]
        if verb == "connect":
            kind = words[3] if len(words) > 3 else "gen10"
            handle = int(words[4]) if len(words) > 4 else None
            self.connect(words[1], int(words[2]), kind, handle)
        elif verb in ("tilt", "hand"):
            with state_lock:
                device = self.device(address, needed=bool(address))
                if verb == "tilt":
                    value = {ABS_RX: int(words[1]), ABS_RY: int(words[2]), ABS_RZ: int(words[3])}
                else:
                    value = words[1] == "1"
                if not address:
                    setattr(self, verb, dict(value) if verb == "tilt" else value)
                if device and not device.gone:
                    setattr(device, verb, value)
        elif verb == "first-report":
            self.first_report = int(words[1]) / 1000.0
        elif verb == "key":
            self.key(self.device(address, needed=False), words[1], words[2])
        elif verb in ("battery", "battery-text"):
            device = self.device(address)
            if verb == "battery":
                text = words[1] + "\n"
            else:
                text = "" if words[1] == "-" else bytes.fromhex(words[1]).decode("latin-1")
            with state_lock:
                device.capacity = text
                if device.battery:
                    self.testbed.set_attribute(device.battery, "capacity", text)
        elif verb == "leds":
            device = self.device(address)
            with state_lock:
                return self.read_leds(device)
        elif verb == "node":
            device = self.device(address)
            with state_lock:
                node = device.nodes.get(words[1])
                if node is None:
                    raise ValueError("no %s input device is registered yet" % words[1])
                return node.devnode
        elif verb == "looks":
            device = self.device(address, needed=False)
            with state_lock:
                return str(self.opens.count(device.looks) if device else 0)
        elif verb == "hangup":
            self.hang_up(self.device(address, needed=False), words[1] if len(words) > 1 else None)
        elif verb == "unplug":
            options = words[1:]
            keep_nodes = "keep-nodes" in options
            linger = [int(word) for word in options if word.isdigit()]
            self.unplug(self.device(address, needed=False), keep_nodes, linger[0] if linger else 0)
        else:
            raise ValueError("unknown command '%s'" % verb)
        return None


def main():
    emulator = Emulator()
    say("ready " + emulator.root)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        try:
            value = emulator.command(words)
            say("ok" if value is None else "ok " + value)
        except Exception as error:  # the test reads why
            say("error %s: %s" % (type(error).__name__, error))
    emulator.stop = True
    emulator.streamer.join()


if __name__ == "__main__":
    main()
