# SPDX-License-Identifier: GPL-2.0-or-later
# fish completion for drovoWii

# The Wii Remotes connected now, read from sysfs as the bash completion reads
# them: completion must not wait, and bluetoothctl can, for seconds.
function __drovoWii_remotes
    for device in /sys/bus/hid/devices/*
        string match -q '*/wiimote' -- (readlink $device/driver 2>/dev/null); or continue
        read -l devtype <$device/devtype 2>/dev/null; or continue
        # A Balance Board or a Pro Controller has no tilt to drive with.
        string match -qr '^(gen1|gen2|generic)' -- $devtype; or continue
        string replace -rf '^HID_UNIQ=(.+)$' '$1' <$device/uevent | string upper
    end
end

complete -c drovoWii -f
complete -c drovoWii -s d -l device -r -F -d "the robot's serial device"
complete -c drovoWii -s r -l remote -x -a '(__drovoWii_remotes)' -d "the Wii Remote's Bluetooth address"
complete -c drovoWii -l remote-script -r -F -d 'drive from a script of remote reports'
complete -c drovoWii -l remote-feedback -r -F -d 'with --remote-script: write the LED and rumble requests to a file'
complete -c drovoWii -l remote-keyboard -d "drive from this terminal's keyboard"
complete -c drovoWii -l reconnect -d 'wait for a lost remote or robot to come back'
complete -c drovoWii -l stale-tilt -x -d 'stop the robot when the remote, tilted, is silent MS ms (0..60000)'
complete -c drovoWii -l dead-zone -x -d 'a tilt within N counts of neutral counts as none (0..20)'
complete -c drovoWii -l gain -x -d 'wheel speed per count of tilt (0.25..4)'
complete -c drovoWii -l max-speed -x -d 'the limit of each wheel (1..40)'
complete -c drovoWii -l hold-b -d 'drive only while B, the trigger, is held'
complete -c drovoWii -l grip -x -a 'upright sideways' -d 'how the remote is held'
complete -c drovoWii -l record -r -F -d "write the remote's reports to a file as a remote script"
complete -c drovoWii -s s -l status -d 'one status line in place of the command lines'
complete -c drovoWii -l realtime -x -a 'yes no' -d 'run the pilot at a low real-time priority'
complete -c drovoWii -l robot-raw -d "show the robot's output as it comes, its terminal controls obeyed"
complete -c drovoWii -l unguarded -d 'drive on when no guardian can be started'
complete -c drovoWii -l config -r -F -d 'read settings from this file only'
complete -c drovoWii -l no-config -d 'read no config file'
complete -c drovoWii -l show-config -d 'show the settings in effect and where each comes from, then exit'
complete -c drovoWii -l list-remotes -d 'list the connected Wii Remotes, then exit'
complete -c drovoWii -s h -l help -d 'show the help and exit'
complete -c drovoWii -s V -l version -d 'show the version and exit'
