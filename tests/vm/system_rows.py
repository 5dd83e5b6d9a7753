#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The booted-system table, run by a unit of the VM's systemd once the system
is up (tests/vm/system.sh boots it): the package installed with dpkg, as a
user installs it, and each thing a user then does with its units, checked by
the bytes on the robot's wire and by what systemd and the journal say. The
robot is an RFCOMM socket on btvirt's hci0, the remote a Wii Remote on
/dev/uhid that the kernel's hid-wiimote drives.

Runs in the results share (/run/drovo-system), beside the package
(drovowii.deb): the table goes to report there, each row's journal and wire
to ROW.log. Exits 0 when every row passed.
"""
import grp
import os
import pwd
import re
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from vmkit import RfcommRobot, UhidRemote, address, now  # noqa: E402

NODE = "/dev/rfcomm1"
DEFAULTS = "/etc/default/drovowii-rfcomm"
STOP = (0, 0)
# A deadline is only how long a wait on an event may last before the row
# fails: under TCG a loaded host slows the VM down several times over.
DEADLINE_SCALE = 4


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_for(cond, timeout, what):
    timeout *= DEADLINE_SCALE
    end = now() + timeout
    while now() < end:
        value = cond()
        if value:
            return value
        time.sleep(0.05)
    raise Failure("%s, not within %g s" % (what, timeout))


def run(*args, check_status=True):
    r = subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    if check_status and r.returncode != 0:
        raise Failure("%s failed with status %d: %s" % (" ".join(args), r.returncode, (r.stderr or r.stdout).strip()[-400:]))
    return r


def btmgmt(index, *args):
    """btmgmt's words; it quits before its answer comes when its standard
    input ends, so it is given one that stays open."""
    with open("/run/drovo-btmgmt.out", "w+") as out:
        p = subprocess.Popen(["btmgmt", "--index", index, *args], stdin=subprocess.PIPE, stdout=out,
                             stderr=subprocess.STDOUT, text=True)
        try:
            p.wait(timeout=10 * DEADLINE_SCALE)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        p.stdin.close()
        out.seek(0)
        text = out.read()
    return text


def prop(unit, name):
    return run("systemctl", "show", "-P", name, unit).stdout.strip()


def cursor():
    out = run("journalctl", "-n", "1", "-o", "cat", "--show-cursor", "--quiet").stdout
    m = re.search(r"-- cursor: (\S+)", out)
    return m.group(1) if m else None


def journal(unit, after):
    args = ["journalctl", "-u", unit, "-o", "cat", "--no-pager"]
    if after:
        args.append("--after-cursor=" + after)
    return run(*args, check_status=False).stdout.splitlines()


def speed(b):
    return b - 256 if b > 127 else b


def decode(wire):
    """The robot's protocol: drive frames 'm' LEFT RIGHT (signed bytes), and
    text commands ending in a newline. Returns (frames, texts)."""
    frames, texts, i, text = [], [], 0, b""
    while i < len(wire):
        if not text and wire[i] == ord("m") and i + 3 <= len(wire):
            frames.append((speed(wire[i + 1]), speed(wire[i + 2])))
            i += 3
            continue
        text += wire[i:i + 1]
        if wire[i] == ord("\n"):
            texts.append(text.decode(errors="replace"))
            text = b""
        i += 1
    return frames, texts


def forward(f):
    return f[0] >= 5 and f[1] >= 5


def status_fields(pid):
    with open("/proc/%d/status" % pid) as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


class Bed:
    def __init__(self):
        self.notes = []
        self.log = []  # this row's lines for ROW.log
        self.btvirt = subprocess.Popen(["btvirt", "-l2"], stdout=open(HERE + "/btvirt.log", "w"),
                                       stderr=subprocess.STDOUT)
        wait_for(lambda: os.path.exists("/sys/class/bluetooth/hci1"), 10, "btvirt made no hci1")
        # bluetoothd, started by bluetooth.target as the controllers appear,
        # powers them on (AutoEnable) and owns their settings from then on:
        # they are changed through it, after it. Without a pairing agent,
        # the link to the robot is made without Secure Simple Pairing, as
        # with a robot's serial module paired long before.
        wait_for(lambda: prop("bluetooth.service", "ActiveState") == "active", 10, "bluetoothd not started by the controllers")
        for index in ("0", "1"):
            wait_for(lambda: self.settings(index), 10, "btmgmt knows no hci%s: %r" % (index, self.info(index)))
            for setting in (("power", "off"), ("ssp", "off"), ("connectable", "on"), ("bondable", "on"), ("power", "on")):
                self.log.append("btmgmt --index %s %s: %s" % (index, " ".join(setting), btmgmt(index, *setting).strip()))
            check({"powered", "connectable"} <= set(self.settings(index).split()),
                  "hci%s not powered and connectable: %r" % (index, self.info(index)))
        run("hciconfig", "hci0", "piscan")
        self.notes.append("controllers: hci0 %s; hci1 %s" % (self.settings("0"), self.settings("1")))
        self.robot_addr = address("hci0")
        self.robot = RfcommRobot(self.robot_addr)
        self.remote = None

    def info(self, index):
        return btmgmt(index, "info")

    def settings(self, index):
        m = re.search(r"current settings: (.*)", self.info(index))
        return m.group(1).strip() if m else ""

    def frames(self, since):
        return decode(self.robot.wire(since))[0]

    def wait_frame(self, pred, since, timeout, what):
        return wait_for(lambda: any(pred(f) for f in self.frames(since)), timeout, what)

    def wait_journal(self, unit, after, pattern, timeout, what):
        return wait_for(lambda: any(re.search(pattern, line) for line in journal(unit, after)), timeout,
                        "%s: no line matching %r in journalctl -u %s" % (what, pattern, unit))

    def main_pid(self, unit):
        pid = wait_for(lambda: int(prop(unit, "MainPID") or 0), 10, "%s has no main process" % unit)
        return pid

    def start_driving(self):
        """drovowii@1 started with the remote level, calibrated, and driving
        forward as the remote tilts forward. Returns (its main PID, the
        robot's time at the start, the journal's cursor at the start)."""
        self.remote.set(x=0, y=0, noise=3)
        c, t = cursor(), now()
        run("systemctl", "start", "drovowii@1")
        pid = self.main_pid("drovowii@1")
        self.wait_journal("drovowii@1", c, r"final ref", 20, "drovowii@1 did not calibrate")
        self.remote.set(y=40)
        self.wait_frame(forward, t, 8, "drovowii@1 sent no frame with both wheels forward while tilted forward")
        return pid, t, c

    def stopped_last(self, since, what):
        """The robot's last frame is the stop, after frames forward."""
        time.sleep(0.5)  # what was in flight arrives
        frames = self.frames(since)
        check(any(forward(f) for f in frames), "%s: no frame forward before it" % what)
        check(frames[-1] == STOP, "%s: the robot's last frame was %s, not the stop (last frames %s)" % (
            what, frames[-1], frames[-5:]))

    def nothing_of_drovowii_runs(self, what):
        left = run("pgrep", "-a", "-u", "drovowii", check_status=False).stdout.strip()
        left += run("pgrep", "-a", "-x", "drovoWii", check_status=False).stdout.strip()
        check(not left, "%s: still running: %s" % (what, left))


def install(bed):
    t = now()
    r = run("dpkg", "-i", HERE + "/drovowii.deb")
    bed.log.append(r.stdout + r.stderr)
    bed.notes.append("install: dpkg -i took %.1f s" % (now() - t))
    group = grp.getgrnam("drovowii")
    user = pwd.getpwnam("drovowii")
    check(user.pw_gid == group.gr_gid, "the drovowii user's group is %d, not drovowii's %d" % (user.pw_gid, group.gr_gid))
    check(user.pw_shell.endswith("nologin"), "the drovowii user's shell is %s, not nologin" % user.pw_shell)
    check(user.pw_uid < 1000, "the drovowii user is no system user: uid %d" % user.pw_uid)
    bed.remote = UhidRemote()
    bed.remote.create()

    def nodes():
        found = []
        for name in os.listdir("/sys/class/input"):
            if not name.startswith("event"):
                continue
            try:
                with open("/sys/class/input/%s/device/name" % name) as f:
                    if f.read().startswith("Nintendo Wii Remote"):
                        found.append("/dev/input/" + name)
            except OSError:
                pass
        return found if len(found) >= 3 else None
    events = wait_for(nodes, 10, "hid-wiimote made no three Nintendo Wii Remote input nodes")

    def granted(paths, mode):
        return all(os.path.exists(p) and os.stat(p).st_gid == group.gr_gid and os.stat(p).st_mode & 0o777 == mode
                   for p in paths)

    def describe(paths):
        return ", ".join("%s %s %o" % (p, grp.getgrgid(os.stat(p).st_gid).gr_name, os.stat(p).st_mode & 0o777)
                         for p in paths if os.path.exists(p))
    try:
        wait_for(lambda: granted(events, 0o660), 10, "udev did not give the remote's event nodes to drovowii 0660")
    except Failure as e:
        raise Failure("%s: %s" % (e, describe(events)))
    leds = ["/sys/class/leds/%s/brightness" % n for n in os.listdir("/sys/class/leds") if ":057E:0306." in n.upper()]
    check(len(leds) == 4, "the remote has %d LED files, not 4: %s" % (len(leds), os.listdir("/sys/class/leds")))
    try:
        wait_for(lambda: granted(leds, 0o664), 10, "udev did not give the remote's LED files to drovowii 0664")
    except Failure as e:
        raise Failure("%s: %s" % (e, describe(leds)))
    bed.notes.append("install: %s; %s" % (describe(events), describe(leds[:1])))


def write_defaults(path, addr):
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(re.sub(r"(?m)^ROBOT_ADDRESS=.*$", "ROBOT_ADDRESS=" + addr, text))


def rfcomm_unit(bed):
    write_defaults(DEFAULTS, bed.robot_addr)
    run("systemctl", "start", "drovowii-rfcomm@1")
    check(os.path.exists(NODE), "drovowii-rfcomm@1 started, and no %s" % NODE)
    listed = run("rfcomm").stdout
    check(re.search(r"rfcomm1: (\S+ -> )?%s channel 1 " % bed.robot_addr, listed),
          "rfcomm lists no rfcomm1 bound to the robot %s: %r" % (bed.robot_addr, listed))
    check(prop("drovowii-rfcomm@1", "ActiveState") == "active", "drovowii-rfcomm@1 not active once started")
    run("systemctl", "stop", "drovowii-rfcomm@1")
    check(not os.path.exists(NODE), "drovowii-rfcomm@1 stopped, and %s is still there" % NODE)
    check("rfcomm1:" not in run("rfcomm").stdout, "drovowii-rfcomm@1 stopped, and rfcomm still lists rfcomm1")
    # A second robot's address from a file of its own, mistyped, then empty.
    for wrong in ("00:1B:DC:0F:2A", "00:1B:DC:0F:2A:G1", ""):
        with open(DEFAULTS + "2", "w") as f:
            f.write("ROBOT_ADDRESS=%s\n" % wrong)
        run("systemctl", "reset-failed", "drovowii-rfcomm@2", check_status=False)
        c = cursor()
        r = run("systemctl", "start", "drovowii-rfcomm@2", check_status=False)
        check(r.returncode != 0, "drovowii-rfcomm@2 started with ROBOT_ADDRESS=%r" % wrong)
        check(prop("drovowii-rfcomm@2", "Result") == "exit-code",
              "drovowii-rfcomm@2's result is %s, not exit-code" % prop("drovowii-rfcomm@2", "Result"))
        check(not os.path.exists("/dev/rfcomm2"), "ROBOT_ADDRESS=%r bound /dev/rfcomm2" % wrong)
        bed.wait_journal("drovowii-rfcomm@2", c, re.escape("ROBOT_ADDRESS=%s is not six pairs of hex digits" % wrong), 5,
                         "the failed unit did not say what is wrong with ROBOT_ADDRESS=%r" % wrong)
    os.unlink(DEFAULTS + "2")
    run("systemctl", "reset-failed", "drovowii-rfcomm@2", check_status=False)


def drive(bed):
    pid, t, c = bed.start_driving()
    user = pwd.getpwnam("drovowii")
    st = status_fields(pid)
    bed.notes.append("drovowii@1's main process: Uid %s, Groups %s, NoNewPrivs %s, Seccomp %s, CapEff %s" % (
        st["Uid"], st["Groups"], st["NoNewPrivs"], st["Seccomp"], st["CapEff"]))
    check(st["Uid"].split() == [str(user.pw_uid)] * 4, "drovoWii's Uid is %s, not drovowii's %d" % (st["Uid"], user.pw_uid))
    check(str(grp.getgrnam("dialout").gr_gid) in st["Groups"].split(), "drovoWii is not in dialout: Groups %s" % st["Groups"])
    check(st["NoNewPrivs"] == "1", "NoNewPrivs is %s" % st["NoNewPrivs"])
    check(st["Seccomp"] == "2", "no system call filter: Seccomp %s" % st["Seccomp"])
    check(int(st["CapEff"], 16) == 0 and int(st["CapBnd"], 16) == 0, "capabilities: CapEff %s CapBnd %s" % (st["CapEff"], st["CapBnd"]))
    with open("/proc/%d/mountinfo" % pid) as f:
        roots = [line.split() for line in f if line.split()[4] == "/"]
    check(roots and "ro" in roots[-1][5].split(","), "/ is not read-only for drovoWii: %s" % roots[-1:])
    with open("/proc/%d/mountinfo" % os.getpid()) as f:
        mine = [line.split() for line in f if line.split()[4] == "/"]
    check("rw" in mine[-1][5].split(","), "/ is read-only outside the service too, so its sandbox shows nothing")
    with open("/proc/%d/limits" % pid) as f:
        rtprio = [line for line in f if line.startswith("Max realtime priority")]
    check(rtprio and rtprio[0].split()[3:5] == ["1", "1"], "LimitRTPRIO=1 not in force: %s" % rtprio)
    # A node bound afresh echoes until it is made raw: the robot's greeting,
    # arriving first, would come back to it as a command.
    wire = bed.robot.wire(t)
    check(RfcommRobot.GREETING not in wire, "the node bound afresh echoed the robot's greeting back to it before drovoWii "
          "made the node raw: the wire began %r" % wire[:40])
    texts = decode(wire)[1]
    check(texts[:2] == ["help\r\n", "pilot\r\n"], "the wire began %r, not help and pilot" % texts[:2])
    ts = now()
    run("systemctl", "stop", "drovowii@1")
    bed.notes.append("drive: systemctl stop took %.2f s" % (now() - ts))
    bed.stopped_last(t, "systemctl stop drovowii@1")
    check(prop("drovowii@1", "Result") == "success", "drovowii@1's result is %s, not success" % prop("drovowii@1", "Result"))
    check(prop("drovowii@1", "ActiveState") == "inactive", "drovowii@1 is %s once stopped" % prop("drovowii@1", "ActiveState"))
    bed.nothing_of_drovowii_runs("systemctl stop drovowii@1")
    bed.log.extend(journal("drovowii@1", c))


def kill_main(bed):
    pid, t, c = bed.start_driving()
    tk = now()
    run("systemctl", "kill", "--kill-whom=main", "-s", "KILL", "drovowii@1")
    bed.remote.set(y=0)  # the restarted drovoWii calibrates on a level remote
    # The killed drovoWii's last frame, which its guardian wrote, is the one
    # before the restarted drovoWii's help: the new one sends stops too.
    wait_for(lambda: bed.robot.wire(t).count(b"help\r\n") >= 2, 15, "the restarted drovoWii did not greet the robot")
    wire = bed.robot.wire(t)
    frames = decode(wire[:wire.index(b"help\r\n", 1)])[0]
    check(frames and frames[-1] == STOP, "once drovoWii was killed the robot's last frame was %s, not the stop (frames %s)" % (
        frames[-1:], frames[-5:]))
    bed.wait_journal("drovowii@1", c, r"Main process exited, code=killed, status=9/KILL", 5,
                     "systemd did not see drovoWii killed")
    # Restart=on-failure: a drovoWii killed is started again, and calibrates.
    wait_for(lambda: prop("drovowii@1", "NRestarts") not in ("", "0"), 15, "drovowii@1 not restarted after its kill")
    new = bed.main_pid("drovowii@1")
    check(new != pid, "drovowii@1 restarted with the killed PID %d" % pid)
    check(forward(frames[0]) or any(forward(f) for f in frames), "no frame forward before the kill")
    bed.log.append("frames up to the stop: %s" % frames[-6:])
    run("systemctl", "stop", "drovowii@1")
    bed.nothing_of_drovowii_runs("drovowii@1 stopped after its restart")
    bed.log.extend(journal("drovowii@1", c))


def restart(bed):
    pid, t, c = bed.start_driving()
    c = cursor()
    run("systemctl", "restart", "drovowii@1")
    new = bed.main_pid("drovowii@1")
    check(new != pid, "drovowii@1 restarted with its old PID %d" % pid)
    bed.remote.set(y=0)  # the new drovoWii calibrates on a level remote
    # The new drovoWii begins, as every one does, with help: whatever the
    # old one sent last came before it.
    wait_for(lambda: bed.robot.wire(t).count(b"help\r\n") >= 2, 10, "the restarted drovoWii did not greet the robot")
    wire = bed.robot.wire(t)
    old = decode(wire[:wire.index(b"help\r\n", 1)])[0]
    check(old and old[-1] == STOP, "the old drovoWii's last frame was %s, not the stop" % (old[-1:],))
    bed.wait_journal("drovowii@1", c, r"final ref", 20, "the restarted drovowii@1 did not calibrate")
    t2 = now()
    bed.remote.set(y=40)
    bed.wait_frame(forward, t2, 8, "the restarted drovowii@1 did not drive forward while tilted forward")
    run("systemctl", "stop", "drovowii@1")
    bed.stopped_last(t2, "systemctl stop drovowii@1 after its restart")
    bed.log.extend(journal("drovowii@1", c))


def link_back(bed):
    pid, t, c = bed.start_driving()
    c = cursor()
    run("hcitool", "-i", "hci0", "dc", address("hci1"))
    bed.wait_journal("drovowii@1", c, r"the robot's link on %s was lost" % NODE, 5, "the dropped link not noticed")
    bed.wait_journal("drovowii@1", c, r"the robot is back; level the Wii Remote and press A", 10,
                     "the robot, back, not said to be")
    check(prop("drovowii@1", "MainPID") == str(pid) and prop("drovowii@1", "NRestarts") == "0",
          "the service was restarted for a dropped link: it waits for the robot itself")
    bed.remote.set(y=0)
    wait_for(lambda: bed.robot.connected(), 5, "the robot not connected again")
    c = cursor()
    bed.remote.press_a()
    bed.wait_journal("drovowii@1", c, r"activate", 3, "A did not resume driving once the robot was back")
    t2 = now()
    bed.remote.set(y=40)
    bed.wait_frame(forward, t2, 5, "not driving forward after A once the robot was back")
    run("systemctl", "stop", "drovowii@1")
    bed.stopped_last(t2, "systemctl stop drovowii@1 after the link came back")
    bed.log.extend(journal("drovowii@1", c))


def purge(bed):
    # Enabled as the README says, so that the purge has links to remove.
    run("systemctl", "enable", "drovowii-rfcomm@1", "drovowii@1")
    pid, t, c = bed.start_driving()
    tp = now()
    r = run("apt-get", "remove", "--purge", "-y", "-q", "drovowii")
    bed.log.append(r.stdout + r.stderr)
    bed.notes.append("purge: apt-get remove --purge took %.1f s" % (now() - tp))
    bed.stopped_last(t, "apt-get remove --purge drovowii")
    bed.nothing_of_drovowii_runs("apt-get remove --purge drovowii")
    check(not os.path.exists(NODE), "the purge left %s bound" % NODE)
    left = run("find", "/etc", "-name", "*drovowii*").stdout.strip()
    check(not left, "the purge left in /etc: %s" % left)
    active = run("systemctl", "list-units", "--no-legend", "--state=active", "drovowii*").stdout.strip()
    check(not active, "units of drovowii still active after the purge: %s" % active)
    bed.log.extend(journal("drovowii@1", c))


ROWS = [
    ("install", "dpkg -i: the user, group, udev's grants as the remote appears", install),
    ("rfcomm", "drovowii-rfcomm@: binds, releases, refuses a bad address", rfcomm_unit),
    ("drive", "drovowii@1 drives as drovowii under its sandbox; stop last", drive),
    ("kill-main", "systemctl kill --kill-whom=main -s KILL: guardian's stop", kill_main),
    ("restart", "systemctl restart while driving: the old one's stop first", restart),
    ("link", "the robot's link dropped and back: the same process, A resumes", link_back),
    ("purge", "apt-get remove --purge while driving: stop last, nothing left", purge),
]


def main():
    report = open(HERE + "/report", "w", buffering=1)

    def say(text):
        report.write(text + "\n")
        print(text, flush=True)

    up = float(open("/proc/uptime").read().split()[0])
    multi = int(prop("multi-user.target", "ActiveEnterTimestampMonotonic") or 0) / 1e6
    say("kernel %s, systemd %s" % (os.uname().release, run("systemctl", "--version").stdout.split()[1]))
    say("boot: multi-user.target at %.1f s, the rows' unit at %.1f s" % (multi, up))
    failed = 0
    print("SYSVM-ROW setting up btvirt and the robot", flush=True)
    try:
        bed = Bed()
    except Exception:
        say("setup FAIL: %s" % traceback.format_exc().strip().splitlines()[-1])
        with open(HERE + "/journal.log", "w") as f:
            f.write(run("journalctl", "-b", "--no-pager", check_status=False).stdout)
        say("rows failed: %d" % len(ROWS))
        return 1
    for name, what, fn in ROWS:
        t = now()
        bed.log = []
        print("SYSVM-ROW %s" % name, flush=True)
        row_cursor = cursor()
        try:
            fn(bed)
            verdict = "pass"
        except Failure as e:
            verdict, failed = "FAIL: %s" % e, failed + 1
        except Exception:
            verdict, failed = "FAIL: %s" % traceback.format_exc().strip().splitlines()[-1], failed + 1
            traceback.print_exc()
        with open("%s/%s.log" % (HERE, name), "w") as log:
            log.write("\n".join(bed.log) + "\nwire (seconds from the row's start)\n")
            for tc, chunk in bed.robot.received():
                if tc >= t:
                    log.write("%8.3f %s\n" % (tc - t, chunk.hex()))
            log.write("robot events\n" + "".join("%8.3f %s\n" % (te - t, e) for te, e in bed.robot.events if te >= t))
            log.write("processes\n" + run("ps", "-eo", "pid,user,stat,args", check_status=False).stdout)
            log.write("journal\n" + run("journalctl", "--no-pager", "-o", "short-monotonic", "--after-cursor=%s" % row_cursor,
                                         check_status=False).stdout)
        say("%-10s %-64s %5.1f s  %s" % (name, what, now() - t, verdict))
    for note in bed.notes:
        say("measured: " + note)
    with open(HERE + "/journal.log", "w") as f:
        f.write(run("journalctl", "-b", "--no-pager", check_status=False).stdout)
    say("rows failed: %d" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
