// SPDX-License-Identifier: GPL-2.0-or-later
#include "status_line.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "drive.hpp"

namespace {

constexpr int kBarCells = 8;

std::string wheel(const char* parName, int parSpeed) {
  char wNumber[16];
  snprintf(wNumber, sizeof(wNumber), "%+4d", parSpeed);
  return std::string(parName) + " " + wNumber + " [" + speedBar(parSpeed) + "]";
}

const char* stateText(DriveState parState) {
  switch (parState) {
    case DriveState::starting:
      return "starting";
    case DriveState::calibrating:
      return "calibrating";
    case DriveState::driving:
      return "driving";
    case DriveState::releasedB:
      return "hold B";
    case DriveState::suspended:
      return "suspended";
    case DriveState::remoteLost:
      return "remote lost";
    case DriveState::robotLost:
      return "robot lost";
  }
  return "";
}

}  // namespace

std::string speedBar(int parSpeed) {
  const int wMagnitude = std::min(std::abs(parSpeed), kSpeedLimit);
  // Any speed at all shows at least one cell.
  const int wCells = wMagnitude == 0 ? 0 : std::max(1, (wMagnitude * kBarCells + kSpeedLimit / 2) / kSpeedLimit);
  return std::string(static_cast<size_t>(wCells), parSpeed > 0 ? '>' : '<') +
         std::string(static_cast<size_t>(kBarCells - wCells), ' ');
}

std::string statusLine(const StatusView& parView) {
  if (parView.state == DriveState::calibrating) {
    const int wSamples = std::max(parView.calibrationSamples, 1);
    const int wDone = std::clamp(parView.calibrated, 0, wSamples);
    const int wCells = wDone * 20 / wSamples;
    return "calibrating: hold the remote level and still [" + std::string(static_cast<size_t>(wCells), '#') +
           std::string(static_cast<size_t>(20 - wCells), '.') + "] " + std::to_string(wDone) + "/" +
           std::to_string(wSamples);
  }
  char wState[16];
  snprintf(wState, sizeof(wState), "%-11s", stateText(parView.state));
  std::string wLine =
      std::string(wState) + "  " + wheel("left", parView.gauche) + "  " + wheel("right", parView.droite) + "  battery ";
  wLine += parView.battery >= 0 ? std::to_string(parView.battery) + "%" : std::string("?");
  wLine += parView.robotLinked ? "  robot linked" : "  robot link lost";
  if (parView.realtime) wLine += "  realtime";
  if (!parView.remote.empty()) wLine.append("  ").append(parView.remote);
  return wLine;
}
