#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The rows of the scenario table. Each takes a bed of its own (testbed.Bed:
a freshly bound node, its own robot and remote) and raises Failure with
what it saw when drovoWii did not do what the row expects. Beside each row,
tests/vm/breaks/ROW.patch is the fault it exists to catch.
"""
import os
import re
import signal
import termios
import time

from testbed import (NODE, OTHER_REMOTE, SMALLEST_RCVBUF, STOP, Drovo, Failure, backward, check, commands, decode,
                     forward, queued, run, still, wait_for)
from vmkit import now

NOTHING_ANSWERS = r"(?i)nothing answers at the robot's address %s \(rfcomm1\): is the robot on and in range\?"
STOP_SENT = r"^SERIAL> Write successfully\s*$"  # the console's line for the last command


def since_back(tb, d, t):
    """The wire of the connection made after t: (when it was accepted, its bytes)."""
    accepted = wait_for(lambda: tb.robot.accepted(t), 10, "the robot was not connected to again")
    return accepted, tb.robot.wire(accepted)


def press_a_and_drive(tb, d, what):
    tb.level()
    time.sleep(0.3)
    t = now()
    tb.remote.press_a()
    d.wait(r"activate", 3, since=t)
    tb.remote.set(y=40)
    tb.wait_frame(forward, t, 3, what)


def suspended_while_tilted(tb, what):
    tb.remote.set(y=40)
    time.sleep(1)
    t1 = now()
    time.sleep(0.5)
    frames = tb.frames(t1)
    check(frames and all(f == STOP for f in frames), "%s, tilted, not suspended: %s" % (what, frames[-5:]))


def drive_with_noise(tb):
    t0 = now()
    d = tb.start()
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
    check(commands(texts)[:2] == ["help\r\n", "pilot\r\n"], "the wire began %r, not help and pilot" % texts[:3])
    check(stray == 0, "%d bytes on the wire are in no frame or text" % stray)
    check(all(-40 <= g <= 40 and -40 <= r <= 40 for g, r in frames), "a frame out of -40..40")
    # What reached the robot is what the console said went out, in order;
    # the console may be ahead of the wire, and frames the robot did not
    # take are dropped.
    printed = d.frames_printed()
    rest = iter(printed)
    check(frames and all(f in rest for f in frames),
          "the wire's frames are not the console's, in order: %s vs %s" % (frames[-5:], printed[-5:]))
    d.wait(r"battery at 78%", 1)
    d.end(signal.SIGTERM)


def suspend_resume(tb):
    d = tb.start()
    tb.drive_forward(d, "not driving forward before A")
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
    d.end(signal.SIGTERM)


def rumble_battery(tb):
    """A pulse at calibration and at each A; the battery read again when the
    remote comes back, its new level shown."""
    d = tb.start("--reconnect")
    for _ in range(2):
        time.sleep(0.3)
        tb.remote.press_a()
    time.sleep(0.4)  # the last A's rumble ends
    rumbles = list(tb.remote.rumbles)
    pulses = [(a[0], b[0]) for a, b in zip(rumbles[0::2], rumbles[1::2]) if a[1] == 1 and b[1] == 0]
    tb.notes.append("rumble pulses at calibration and at each A: %s ms" % [round((b - a) * 1000) for a, b in pulses])
    check(len(pulses) >= 3, "%d rumble pulses, not one at calibration and one at each A: %s" % (len(pulses), rumbles))
    check(all(0.1 <= b - a <= 0.5 for a, b in pulses), "a rumble pulse not about 150 ms")
    t = now()
    tb.remote.destroy()
    d.wait(r"waiting for Wii Remote", 5, since=t)
    tb.remote.set(battery=0x20)
    tb.level()
    tb.connect_remote(tb.remote)
    d.wait(r"battery at 12%", 10, since=t)
    d.end(signal.SIGTERM)


def sigterm(tb):
    d = tb.start()
    tb.drive_forward(d, "not driving forward before SIGTERM")
    t = now()
    rc = d.end(signal.SIGTERM)
    check(rc == -signal.SIGTERM, "ended with %s, not by SIGTERM" % rc)
    said = d.wait(r"caught SIGTERM; stopping the robot", 1)
    # The guardian writes a stop of its own after drovoWii's end: the stop
    # must be drovoWii's, sent before it ended.
    check(d.find(STOP_SENT, since=said[0]), "drovoWii did not send the stop itself after SIGTERM")
    check(tb.frames(t) and tb.frames(t)[-1] == STOP, "the last frame after SIGTERM %s, not the stop" % tb.frames(t)[-3:])
    check(tb.remote.led_state() == "----", "LEDs at the end %s, not all off" % tb.remote.led_state())
    tb.node_after("SIGTERM")


def sigint(tb):
    d = tb.start()
    tb.drive_forward(d)
    t = now()
    rc = d.end(signal.SIGINT)
    check(rc == -signal.SIGINT, "ended with %s, not by SIGINT" % rc)
    check(tb.frames(t)[-1:] == [STOP], "the last frame after SIGINT %s, not the stop" % tb.frames(t)[-3:])
    tb.node_after("SIGINT")


def sigkill(tb):
    d = tb.start()
    tb.drive_forward(d)
    t = now()
    rc = d.end(signal.SIGKILL)
    check(rc == -signal.SIGKILL, "ended with %s, not by SIGKILL" % rc)
    wait_for(lambda: tb.frames(t) and tb.frames(t)[-1] == STOP, 3, "the guardian's stop did not arrive after SIGKILL")
    tb.node_after("SIGKILL")


def stale_tilt(tb):
    d = tb.start()
    tb.drive_forward(d)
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
    tb.drive_forward(d)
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
    tb.connect_remote(tb.remote)
    d.wait(r"final ref", 10, since=t)
    suspended_while_tilted(tb, "the remote back")
    press_a_and_drive(tb, d, "not driving after A once the remote is back")
    d.end(signal.SIGTERM)
    tb.node_after("SIGTERM after the remote came back")


def remote_lost_calibrating(tb):
    """Lost halfway through the rest calibration, and back: a neutral taken
    from half the samples, or none, must not drive."""
    tb.level()
    d = Drovo(tb, "--reconnect")
    d.wait(r"battery at", 15)
    time.sleep(0.2)
    t = now()
    tb.remote.destroy()
    d.wait(r"waiting for Wii Remote", 5, since=t)
    time.sleep(0.5)
    check(not any(forward(f) or backward(f) for f in tb.frames(t)), "frames while the remote was away: %s" % tb.frames(t))
    t = now()
    tb.level()
    tb.connect_remote(tb.remote)
    d.wait(r"final ref", 10, since=t)
    time.sleep(0.5)
    check(all(still(f) for f in tb.frames(t)), "level, once back: frames %s" % tb.frames(t)[-5:])
    suspended_while_tilted(tb, "back after a loss during calibration")
    press_a_and_drive(tb, d, "not driving after A once the remote is back")
    d.end(signal.SIGTERM)


def robot_dropped_back(tb):
    d = tb.start("--reconnect")
    tb.drive_forward(d)
    t = now()
    tb.drop_link()
    d.wait(r"the robot's link on %s was lost" % NODE, 5, since=t)
    line = d.wait(r"is back", 10, since=t)
    tb.notes.append("robot link dropped: back %.2f s after hcitool dc" % (line[0] - t))
    d.wait(r"the robot is back; level the Wii Remote and press A", 5, since=t)
    t1 = now()
    time.sleep(0.5)
    texts = decode(tb.robot.wire(t))[1]
    check(commands(texts)[:2] == ["help\r\n", "pilot\r\n"], "after the link came back the wire began %r, not help and pilot" % texts)
    frames = tb.frames(t1)
    check(frames and all(f == STOP for f in frames), "back and tilted, not suspended: %s" % frames[-5:])
    press_a_and_drive(tb, d, "not driving after A once the robot is back")
    d.end(signal.SIGTERM)
    tb.node_after("SIGTERM after the robot came back")


def prepared_again(tb, d, t, what):
    """After a drop at t: the new connection hears help, then pilot, before
    any drive frame; drovoWii drives again after A."""
    accepted = wait_for(lambda: tb.robot.accepted(t), 15, "the robot was not connected to again " + what)
    wait_for(lambda: "pilot\r\n" in commands(decode(tb.robot.wire(accepted))[1]), 10, "no pilot again " + what)
    wire = tb.robot.wire(accepted)
    head = wire[:wire.find(b"pilot\r\n")]
    frames, texts, _ = decode(head)
    check(commands(texts) == ["help\r\n"], "before pilot %s, the texts %r, not help alone" % (what, texts))
    check(all(f == STOP for f in frames), "a drive frame before pilot %s: %s" % (what, frames))
    drive_again(tb, d, t, what)


def drive_again(tb, d, t, what):
    """Once calibrated: a robot back while driving waits for A; one that
    came back before the drive began is driven as at any start. Which it
    is may be decided after the calibration, at the drive's first pass."""
    press_a = r"is back; level the Wii Remote and press A"
    wait_for(lambda: d.find(press_a, since=t) or d.find(r"final ref", since=t), 10,
             "neither calibrated nor asked for A " + what)
    tb.remote.set(y=40)
    wait_for(lambda: d.find(press_a, since=t) or any(forward(f) for f in tb.frames(t)), 10,
             "neither driving nor asked for A " + what)
    if d.find(press_a, since=t):
        press_a_and_drive(tb, d, "not driving after A " + what)


def dropped_after(tb, text):
    """The link dropped the moment the robot heard its first text command."""
    tb.level()
    t0 = now()
    d = Drovo(tb, "--reconnect")
    wait_for(lambda: text in tb.robot.wire(t0), 10, "no %r reached the robot" % text)
    t = now()
    tb.drop_link()
    prepared_again(tb, d, t, "after a drop just after %r" % text)
    d.end(signal.SIGTERM)


def dropped_after_help(tb):
    dropped_after(tb, b"help\r\n")


def dropped_after_pilot(tb):
    dropped_after(tb, b"pilot\r\n")


def dropped_during_reprepare(tb):
    d = tb.start("--reconnect")
    tb.drive_forward(d)
    t = now()
    tb.drop_link()
    accepted = wait_for(lambda: tb.robot.accepted(t), 10, "the robot was not connected to again")
    wait_for(lambda: b"help\r\n" in tb.robot.wire(accepted), 10, "no help after the link came back")
    t = now()
    tb.drop_link()
    prepared_again(tb, d, t, "after a drop during the re-prepare")
    d.end(signal.SIGTERM)


def controller_gone(tb):
    """drovoWii's Bluetooth controller goes away and comes back."""
    d = tb.start("--reconnect")
    tb.drive_forward(d)
    t = now()
    run("hciconfig", "hci1", "down")
    d.wait(r"the robot's link on %s was lost" % NODE, 5, since=t)
    # The robot's controller ends the link as its supervision timeout would:
    # btvirt has none.
    run("hcitool", "-i", "hci0", "dc", tb.drovo_addr, check=False)
    time.sleep(2)
    # What the robot last heard is a matter of timing: nothing reaches it
    # once the controller is gone, stop or not.
    tb.notes.append("controller gone: the robot's last frame before it %s" % (tb.frames(t)[-1:] or tb.frames()[-1:]))
    check(d.running(), "drovoWii ended (%s) while its controller was down" % d.proc.poll())
    t = now()
    run("hciconfig", "hci1", "up")
    prepared_again(tb, d, t, "after the controller came back")
    d.end(signal.SIGTERM)


def nunchuk_at_start(tb):
    tb.remote.destroy()
    tb.remote.extension = "nunchuk"
    tb.connect_remote(tb.remote)
    wait_for(lambda: extension_of(tb.remote) == "nunchuk", 10, "hid-wiimote did not see the Nunchuk")
    d = tb.start()
    drive_both_ways(tb, d, "with a Nunchuk plugged in")
    d.end(signal.SIGTERM)


def nunchuk_later(tb):
    d = tb.start()
    tb.drive_forward(d)
    t = now()
    tb.remote.plug("nunchuk")
    wait_for(lambda: extension_of(tb.remote) == "nunchuk", 10, "hid-wiimote did not see the Nunchuk")
    drive_both_ways(tb, d, "after a Nunchuk was plugged in")
    lost = d.find(r"was lost", since=t)
    check(not lost, "a Nunchuk plugged in taken for a loss: %s" % (lost,))
    # What the kernel found, as another drovoWii lists it meanwhile.
    listed = run(tb.drovo, "--no-config", "--list-remotes", check=False).stdout
    check(re.search(r"(?im)^%s .*extension nunchuk" % tb.remote.uniq, listed),
          "--list-remotes did not show the Nunchuk plugged in: %r" % listed)
    d.end(signal.SIGTERM)


def extension_of(remote):
    from testbed import hid_devices
    for base, _ in hid_devices(remote.uniq):
        try:
            with open(base + "/extension") as f:
                return f.read().strip()
        except OSError:
            pass
    return None


def drive_both_ways(tb, d, what):
    for y, pred in ((40, forward), (-40, backward), (40, forward)):
        t = now()
        tb.remote.set(y=y)
        tb.wait_frame(pred, t, 5, "the frames did not follow the tilt %s" % what)


def buttons_only(tb):
    """A remote that never sends its accelerometer: nothing to drive with."""
    tb.remote.destroy()
    tb.remote.buttons_only = True
    tb.connect_remote(tb.remote)
    t = now()
    d = Drovo(tb)
    d.wait(r"has not reported its tilt yet", 10)
    tb.remote.set(y=40)
    time.sleep(2)
    frames = tb.frames(t)
    check(all(f == STOP for f in frames), "drove with a remote that reports no tilt: %s" % frames[-5:])
    check(d.running() or d.proc.returncode != 0, "ended as if all was well")
    d.end(signal.SIGTERM)
    check(tb.frames(t)[-1:] in ([], [STOP]), "the last frame %s" % tb.frames(t)[-1:])


def cannot_drive(tb, devtype, what, **kw):
    """The only remote is one with no accelerometer: drovoWii says so and
    does not drive."""
    tb.remote.destroy()
    tb.remotes.remove(tb.remote)
    tb.remote.close()
    tb.remote = tb.new_remote(devtype=devtype, **kw)
    t = now()
    d = Drovo(tb)
    d.wait(r"passing over %s: it is a %s" % (tb.remote.uniq.upper(), what), 15)
    tb.remote.set(y=40)
    # It says so, and waits for its end, the robot stopped.
    d.wait(r"no Wii Remote is connected", 15)
    rc = d.end(signal.SIGTERM)
    check(rc == -signal.SIGTERM, "ended with %s, not by SIGTERM" % rc)
    frames = tb.frames(t)
    check(all(f == STOP for f in frames), "drove with %s: %s" % (what, frames[-5:]))


def balance_board(tb):
    cannot_drive(tb, "balanceboard", "Wii Balance Board", extension="balance-board")


def pro_controller(tb):
    cannot_drive(tb, "procontroller", "Wii U Pro Controller", product=0x0330, name="Nintendo RVL-CNT-01-UC",
                 extension="pro-controller")


def two_remotes(tb):
    other = tb.new_remote(OTHER_REMOTE)
    d = tb.start()
    driven = d.wait(r"driving Wii Remote (\S+), the first one connected", 1)[1]
    check(tb.remote.uniq.upper() in driven, "%r: not the first one connected" % driven)
    d.wait(r"Wii Remote %s is connected, but this run drives Wii Remote %s only" % (other.uniq.upper(), tb.remote.uniq.upper()), 1)
    other.set(y=40)
    time.sleep(1)
    t = now()
    time.sleep(0.5)
    check(not any(forward(f) for f in tb.frames(t)), "the other remote moved the robot: %s" % tb.frames(t)[-3:])
    tb.drive_forward(d, "the remote driven did not move the robot")
    d.end(signal.SIGTERM)


def two_remotes_named(tb):
    other = tb.new_remote(OTHER_REMOTE)
    other.set(x=0, y=0, noise=3)
    d = tb.start("--remote", other.uniq.upper())
    check(not d.find(r"the first one connected"), "--remote given, yet %r" % (d.find(r"the first one connected") or ("", ""))[1])
    tb.remote.set(y=40)
    time.sleep(1)
    t = now()
    time.sleep(0.5)
    check(not any(forward(f) for f in tb.frames(t)), "the remote not named moved the robot: %s" % tb.frames(t)[-3:])
    t = now()
    other.set(y=40)
    tb.wait_frame(forward, t, 5, "the remote named did not move the robot")
    d.end(signal.SIGTERM)


def robot_off(tb, off):
    """A robot switched off: its controller answers no page, and nothing
    listens on the channel."""
    if off:
        tb.robot.refuse()
        run("hciconfig", "hci0", "noscan")
    else:
        run("hciconfig", "hci0", "piscan")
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
    # help and pilot with their pauses, then the remote's calibration.
    wait_for(lambda: decode(tb.robot.wire(t))[0], 10, "no frames once the robot came")
    frames, texts, _ = decode(tb.robot.wire(t))
    check(commands(texts)[:2] == ["help\r\n", "pilot\r\n"], "once the robot came, the wire began %r, not help and pilot" % texts)
    d.end(signal.SIGTERM)
    tb.node_after("SIGTERM after the robot came at last")


def confirm_late_start(tb):
    """A robot that confirms the first connection 2 s after accepting it:
    drovoWii waits for it, and its text commands keep their pause."""
    tb.replace_robot(confirm=2.0)
    tb.level()
    d = Drovo(tb)
    d.wait(r"final ref", 20)
    help_pilot_paced(tb, 0.0, "a robot that confirmed 2 s late")
    help_after_confirmation(tb, d, 0.0, "at start")
    d.end(signal.SIGTERM)


def help_after_confirmation(tb, d, since, what):
    """drovoWii writes help once the robot has its connection, not into the
    kernel's queue before it (where the pause after it would be counted
    from nothing the robot had)."""
    confirming = next((t for t, e in tb.robot.events if e == "confirming" and t >= since), None)
    check(confirming is not None, "the robot never began to confirm " + what)
    wrote = d.find(r"String Write successfully : help", since=since)
    check(wrote, "drovoWii wrote no help " + what)
    check(wrote[0] >= confirming, "drovoWii wrote help %.2f s before the robot confirmed, %s" % (confirming - wrote[0], what))
    back = d.find(r"is back", since=since)
    check(not back or back[0] >= confirming,
          "drovoWii said the robot was back %.2f s before it confirmed, %s" % (confirming - back[0] if back else 0, what))


def help_pilot_paced(tb, since, what):
    chunks = [(t, c) for t, c in tb.robot.received() if t >= since]
    t_help = next((t for t, c in chunks if b"help\r\n" in c), None)
    t_pilot = next((t for t, c in chunks if b"pilot\r\n" in c), None)
    check(t_help is not None and t_pilot is not None, "help and pilot did not both reach %s: %r" % (what, chunks[:4]))
    tb.notes.append("%s: pilot %.2f s after help" % (what, t_pilot - t_help))
    # The robot takes a text command in a second: a later one must not come sooner.
    check(t_pilot - t_help >= 0.9, "pilot %.2f s after help at %s" % (t_pilot - t_help, what))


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
    d = tb.start()
    tb.drive_forward(d)
    probe = os.open(NODE, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    samples = []
    t_pause = now()
    # Just after a frame, so that the filling is gone before the next
    # frame is due and drovoWii finds it queued, and drops it.
    n = len(tb.robot.received())
    wait_for(lambda: len(tb.robot.received()) > n, 1, "no frame came")
    tb.robot.pause()
    if ending == "flood":
        tb.robot.flood()
    os.write(probe, PAD)
    for _ in range(CREDIT_SPENDERS):
        os.write(probe, b"\xff")
    while now() < t_pause + 1.5:
        samples.append((now() - t_pause, queued(probe)))
        time.sleep(0.05)
    tb.remote.set(y=-40)
    if ending == "SIGKILL":
        time.sleep(0.5)
        rc = d.end(signal.SIGKILL)
        check(rc == -signal.SIGKILL, "ended with %s, not by SIGKILL" % rc)
    while now() < t_pause + 3.0:
        samples.append((now() - t_pause, queued(probe)))
        time.sleep(0.05)
    t_resume = now()
    tb.robot.flood(False)
    tb.robot.resume()
    wait_for(lambda: tb.robot.received() and tb.robot.received()[-1][0] >= t_resume, 3, "nothing came after the robot read again")
    time.sleep(1.0)
    os.close(probe)
    chunks = [(t, c) for t, c in tb.robot.received() if t >= t_resume]
    check(PAD in chunks[0][1], "the robot's first read after the stall did not hold the bytes that filled it")
    far = len(chunks[0][1].replace(PAD, b"", 1).replace(b"\xff" * 2, b"").lstrip(b"\xff")) + len(PAD)
    first_queued = next((t for t, q in samples if q), None)
    tb.notes.append("stall (%s): the far end's socket held %d bytes beyond the 2304 that filled it (%d frames); "
                    "TIOCOUTQ on drovoWii's side first non-zero %s s after the robot stopped, values %s%s" % (
                        ending, far - len(PAD), (far - len(PAD)) // 3, "%.2f" % first_queued if first_queued is not None else "never",
                        sorted(set(q for _, q in samples)),
                        "; the robot wrote %d bytes meanwhile" % tb.robot.flooded if ending == "flood" else ""))
    after = decode(b"".join(c for _, c in chunks)[far:].lstrip(b"\xff"))[0]
    if ending == "SIGKILL":
        check(STOP in after, "the guardian's stop never arrived once the robot read again: %s" % after[:10])
        stale = after.index(STOP)
        tb.notes.append("stall (SIGKILL): %d frames after the far end's before the stop" % stale)
        check(stale == 0, "%d stale frames before the guardian's stop: %s" % (stale, after[:stale + 1]))
        tb.node_after("SIGKILL while the robot was not taking data")
    else:
        current = next((i for i, f in enumerate(after) if backward(f)), None)
        check(current is not None, "no current (backward) frame once the robot read again: %s" % after[:10])
        tb.notes.append("stall (%s): %d frames after the far end's before the current one; console: %s" % (
            ending, current, [line for _, line in d.lines if "taking data" in line or "takes data" in line]))
        check(current <= 1, "%d stale frames before the current command: %s" % (current, after[:current + 1]))
        d.wait(r"is not taking data", 1, since=t_pause)
        d.wait(r"takes data again", 2, since=t_resume)
        t = now()
        d.end(signal.SIGTERM)
        check(tb.frames(t)[-1:] == [STOP], "the last frame after SIGTERM not the stop")
        tb.node_after("SIGTERM after a stall (%s)" % ending)


def stall_driving(tb):
    stall(tb, "driving")


def stall_flood(tb):
    stall(tb, "flood")


def stall_sigkill(tb):
    stall(tb, "SIGKILL")


def second_refused(tb):
    d = tb.start()
    tb.drive_forward(d)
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


LAST_FRAME = bytes([ord("m"), 0xff, 0xff])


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
            # Numbered frames carry 7-bit bytes: this one is none of them.
            os.write(fd, LAST_FRAME)
            t_resume = now()
            tb.robot.resume()
            wait_for(lambda: tb.robot.wire(t_resume).endswith(LAST_FRAME), 10, "the frame after the flush did not arrive")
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
        check(len(wire) % 3 == 0 and wire.endswith(LAST_FRAME), "a frame cut by the flush, or the last frame not last")
        if rcvbuf:  # the numbers wrap past 16383 frames
            check(lost and lost == list(range(lost[0], n)) and lost[0] >= swallowed - 8,
                  "tcflush did not drop the queue whole, frame by frame")
        wait_for(lambda: not tb.robot.connected(), 5, "the robot still connected")
    tb.robot.rcvbuf = None


def first_open_echo(tb):
    """The node at the kernel's defaults, drovoWii's first open, the robot
    greeting the moment it accepts: nothing comes back to it but help."""
    t = now()
    d = tb.start()
    accepted = tb.robot.accepted(t)
    wire = tb.robot.wire(accepted)
    check(wire.startswith(b"help\r\n"), "the first open's wire began %r, not help" % wire[:30])
    check(b"robot ready" not in wire and b"^J" not in wire, "the greeting echoed back: %r" % wire[:40])
    d.end(signal.SIGTERM)


def confirm_late_reopen(tb, delay):
    d = tb.start("--reconnect")
    tb.drive_forward(d)
    t = now()
    tb.replace_robot(confirm=delay)  # the old robot's end drops the link
    d.wait(r"the robot's link on %s was lost" % NODE, 5, since=t)
    if delay is None:
        time.sleep(8)
        check(not d.find(r"is back", since=t), "said %r of a robot that never confirmed" % (d.find(r"is back", since=t) or ("", ""))[1])
        check(d.running(), "with --reconnect it ended (%s)" % d.proc.poll())
        tb.replace_robot()
        t = now()
    d.wait(r"is back", 20, since=t)
    # A deferred connection is up when the robot confirms it; the robot
    # that came instead of one that never confirmed is up on its accept.
    marker = "accepted" if delay is None else "confirmed"
    confirmed = wait_for(lambda: next((te for te, e in tb.robot.events if e.startswith(marker)), None), 10,
                         "the robot never confirmed")
    wait_for(lambda: b"pilot\r\n" in tb.robot.wire(t), 10, "no pilot after the robot confirmed")
    time.sleep(1.5)
    what = "a robot that confirmed %s late" % ("never, then another one" if delay is None else "%g s" % delay)
    help_pilot_paced(tb, t, what)
    if delay is not None:
        help_after_confirmation(tb, d, t, "on a reopen")
    frames = decode(tb.robot.wire(t))[0]
    check(not any(forward(f) for f in frames), "%s got forward frames before A: %s" % (what, frames[:20]))
    tb.notes.append("%s: is back %.2f s after the confirmation" % (what, d.find(r"is back", since=t)[0] - confirmed))
    press_a_and_drive(tb, d, "not driving after A, once back")
    d.end(signal.SIGTERM)


def confirm_late_2s(tb):
    confirm_late_reopen(tb, 2.0)


def confirm_late_5s(tb):
    confirm_late_reopen(tb, 5.5)


def confirm_never(tb):
    confirm_late_reopen(tb, None)


def release_held(tb):
    d = tb.start("--reconnect")
    tb.drive_forward(d)
    t = now()
    run("rfcomm", "release", "1")
    d.wait(r"was released", 5, since=t)
    time.sleep(1)
    bound = run("rfcomm", "-i", "hci1", "bind", "1", tb.robot_addr, "1", check=False)
    check(bound.returncode == 0, "rfcomm bind after the release: %s" % bound.stderr.strip())
    t = now()
    d.wait(r"is back", 15, since=t)
    prepared_again(tb, d, t, "after the node was bound again")
    d.end(signal.SIGTERM)


def sigkill_link_down(tb):
    d = tb.start()
    tb.drive_forward(d)
    t = now()
    tb.drop_link()
    time.sleep(0.075)
    rc = d.end(signal.SIGKILL)
    check(rc == -signal.SIGKILL, "ended with %s, not by SIGKILL" % rc)
    accepted = wait_for(lambda: tb.robot.accepted(t), 10, "the robot was not reached again after the SIGKILL")
    wait_for(lambda: tb.frames(accepted), 10, "nothing reached the robot once reached again")
    time.sleep(1)
    frames = tb.frames(accepted)
    check(frames[-1] == STOP, "the robot's last frame once reached again %s, not the stop" % frames[-3:])


def first_stop_after_reconnect(tb):
    d = tb.start("--reconnect")
    tb.drive_forward(d)
    t = now()
    tb.drop_link()
    accepted = wait_for(lambda: tb.robot.accepted(t), 10, "the robot was not connected to again")
    wait_for(lambda: b"help" in tb.robot.wire(accepted), 10, "no help after the link came back")
    wire = tb.robot.wire(accepted)
    first = next((tc for tc, c in tb.robot.received() if tc >= accepted), None)
    tb.notes.append("first stop after a reconnect: the first bytes %.3f s after the accept: %r" % (first - accepted, wire[:12]))
    check(wire.startswith(b"m\x00\x00\r\nhelp\r\n"), "the wire after the link came back began %r, not the stop, then help" % wire[:16])
    d.end(signal.SIGTERM)


# Rows whose check waits on a change drovoWii does not have yet: their
# failure is reported, and not counted.
EXPECTED_TO_FAIL = {}

# name, what it shows, function
ROWS = [
    ("measure-queue", "the far end's buffer, TIOCOUTQ, tcflush on the rfcomm queue", measure_queue),
    ("drive", "drive with noise: frames follow tilt", drive_with_noise),
    ("suspend", "A suspends and resumes, with the LEDs sent", suspend_resume),
    ("rumble-battery", "rumble pulses; the battery's new level when back", rumble_battery),
    ("sigterm", "SIGTERM: drovoWii's own stop last", sigterm),
    ("sigint", "SIGINT: the stop last, nothing echoed after", sigint),
    ("sigkill", "SIGKILL: the guardian's stop", sigkill),
    ("stale-tilt", "a remote lying still while tilted: the stale-tilt stop", stale_tilt),
    ("remote-lost", "remote lost, and back with --reconnect", remote_lost_back),
    ("remote-lost-calibrating", "remote lost during calibration, and back", remote_lost_calibrating),
    ("robot-dropped", "robot link dropped, and back with --reconnect", robot_dropped_back),
    ("dropped-after-help", "link dropped just after help at start", dropped_after_help),
    ("dropped-after-pilot", "link dropped just after pilot at start", dropped_after_pilot),
    ("dropped-reprepare", "link dropped again during the re-prepare", dropped_during_reprepare),
    ("controller-gone", "drovoWii's Bluetooth controller down, and up", controller_gone),
    ("robot-absent", "no robot at start", robot_absent),
    ("robot-absent-reconnect", "no robot at start, --reconnect", robot_absent_reconnect),
    ("confirm-late-start", "a robot confirming 2 s late at start", confirm_late_start),
    ("stall", "the robot takes no data 3 s while driving", stall_driving),
    ("stall-flood", "the robot floods drovoWii while taking no data", stall_flood),
    ("stall-sigkill", "SIGKILL while the robot takes no data", stall_sigkill),
    ("second", "a second drovoWii on the node refused", second_refused),
    ("two-remotes", "two remotes: drives the first, names the other", two_remotes),
    ("two-remotes-named", "two remotes, --remote: only the named one drives", two_remotes_named),
    ("nunchuk-at-start", "a Nunchuk plugged in at start", nunchuk_at_start),
    ("nunchuk-later", "a Nunchuk plugged in while driving", nunchuk_later),
    ("buttons-only", "a remote reporting buttons only (0x30)", buttons_only),
    ("balance-board", "a Balance Board the only remote: no drive", balance_board),
    ("pro-controller", "a Pro Controller the only remote: no drive", pro_controller),
    ("first-open-echo", "the first open echoes nothing back", first_open_echo),
    ("confirm-late-2s", "a robot confirming 2 s late on a reopen", confirm_late_2s),
    ("confirm-late-5s", "a robot confirming 5.5 s late on a reopen", confirm_late_5s),
    ("confirm-never", "a robot never confirming on a reopen", confirm_never),
    ("release-held", "rfcomm release while held, then bind", release_held),
    ("sigkill-link-down", "SIGKILL while the link is down: the stop last", sigkill_link_down),
    ("first-stop-after-reconnect", "after a reconnect the stop goes first", first_stop_after_reconnect),
]
