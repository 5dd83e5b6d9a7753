# SPDX-License-Identifier: GPL-2.0-or-later
# fish completion for drovo-robot-sim

complete -c drovo-robot-sim -f
complete -c drovo-robot-sim -s l -l link -r -F -d "publish the robot's device as this symlink"
complete -c drovo-robot-sim -s t -l duration -x -d 'end after this many seconds'
complete -c drovo-robot-sim -l trace -r -F -d 'write the run as CSV'
complete -c drovo-robot-sim -l svg -r -F -d "draw the robot's path as an SVG picture"
complete -c drovo-robot-sim -s h -l help -d 'show the help and exit'
complete -c drovo-robot-sim -s V -l version -d 'show the version and exit'
