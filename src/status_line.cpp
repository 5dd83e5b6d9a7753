// SPDX-License-Identifier: GPL-2.0-or-later
// The status line's text, fitted to the terminal's width.
#include "status_line.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "drive.hpp"

namespace {

constexpr int kBarCells = 8;
constexpr int kCalibrationCells = 20;

// The parts one after the other. Built by append: GCC 12 at -O3 warns
// falsely (-Wrestrict) on "text" + std::string.
std::string joinedParts(std::initializer_list<std::string_view> parParts) {
  std::string wText;
  for (const std::string_view wPart : parParts) wText.append(wPart);
  return wText;
}

// parDigits: 4 keeps the numbers of a wide line in place for any speed;
// 3 is enough for the drive's own, up to kSpeedLimit.
std::string signedSpeed(int parSpeed, int parDigits) {
  char wNumber[16];
  snprintf(wNumber, sizeof(wNumber), "%+*d", parDigits, parSpeed);
  return wNumber;
}

std::string wheel(const char* parName, int parSpeed, bool parBar, int parDigits = 4) {
  std::string wText = joinedParts({parName, " ", signedSpeed(parSpeed, parDigits)});
  if (parBar) wText.append(" [").append(speedBar(parSpeed)).append("]");
  return wText;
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

// The fields of the line, in the order shown; each has its forms, longest
// first, and those that may be left out end with "".
enum Field : size_t { kState, kWheels, kBattery, kLink, kRealtime, kRemote, kSeparator, kFields };

// What goes first when the line does not fit, one form at a time: every
// field has its short form before any is left out. The state and the wheel
// speeds are what the pilot drives by, and stay; of the rest the robot's
// link matters most, then the remote's own news, then the battery.
constexpr std::array kSteps = {kBattery, kRealtime,  kLink,     kRemote,  kWheels, kState,
                               kWheels,  kSeparator, kRealtime, kBattery, kRemote, kLink};

std::string joined(const std::array<std::vector<std::string>, kFields>& parForms,
                   const std::array<size_t, kFields>& parChosen) {
  const std::string& wSeparator = parForms[kSeparator][parChosen[kSeparator]];
  std::string wLine;
  for (size_t i = 0; i < kSeparator; ++i) {
    const std::string& wText = parForms[i][parChosen[i]];
    if (wText.empty()) continue;
    if (!wLine.empty()) wLine += wSeparator;
    wLine += wText;
  }
  return wLine;
}

// The longest form of the line that fits parWidth, cut there when even the
// shortest does not.
std::string fitted(const std::vector<std::string>& parForms, size_t parWidth) {
  for (const auto& wForm : parForms) {
    if (wForm.size() <= parWidth) return wForm;
  }
  return parForms.back().substr(0, parWidth);
}

std::string calibrationBar(int parDone, int parSamples, int parCells) {
  const int wCells = parDone * parCells / parSamples;
  return joinedParts({"[", std::string(static_cast<size_t>(wCells), '#'),
                      std::string(static_cast<size_t>(parCells - wCells), '.'), "] ", std::to_string(parDone), "/",
                      std::to_string(parSamples)});
}

}  // namespace

std::string speedBar(int parSpeed) {
  const int wMagnitude = std::min(std::abs(parSpeed), kSpeedLimit);
  // Any speed at all shows at least one cell.
  const int wCells = wMagnitude == 0 ? 0 : std::max(1, (wMagnitude * kBarCells + kSpeedLimit / 2) / kSpeedLimit);
  return std::string(static_cast<size_t>(wCells), parSpeed > 0 ? '>' : '<') +
         std::string(static_cast<size_t>(kBarCells - wCells), ' ');
}

std::string statusLine(const StatusView& parView, int parColumns) {
  // A line that reaches the last column leaves the cursor past it, and
  // where a terminal wraps there, "\r" would redraw only its last part.
  const size_t wWidth = parColumns > 1 ? static_cast<size_t>(parColumns - 1) : std::string::npos;
  if (parView.state == DriveState::calibrating) {
    const int wSamples = std::max(parView.calibrationSamples, 1);
    const int wDone = std::clamp(parView.calibrated, 0, wSamples);
    const std::string wBar = calibrationBar(wDone, wSamples, kCalibrationCells);
    return fitted({joinedParts({"calibrating: hold the remote level and still ", wBar}),
                   joinedParts({"calibrating: hold still ", wBar}),
                   joinedParts({"calibrating ", calibrationBar(wDone, wSamples, kCalibrationCells / 2)})},
                  wWidth);
  }
  char wPadded[16];
  snprintf(wPadded, sizeof(wPadded), "%-11s", stateText(parView.state));
  std::array<std::vector<std::string>, kFields> wForms;
  wForms[kState] = {wPadded, stateText(parView.state)};
  wForms[kWheels] = {joinedParts({wheel("left", parView.gauche, true), "  ", wheel("right", parView.droite, true)}),
                     joinedParts({wheel("left", parView.gauche, false), "  ", wheel("right", parView.droite, false)}),
                     joinedParts({wheel("L", parView.gauche, false, 3), " ", wheel("R", parView.droite, false, 3)})};
  const std::string wLevel =
      parView.battery >= 0 ? joinedParts({std::to_string(parView.battery), "%"}) : std::string("?");
  wForms[kBattery] = parView.hasBattery ? std::vector<std::string>{joinedParts({"battery ", wLevel}),
                                                                   joinedParts({"bat ", wLevel}), ""}
                                        : std::vector<std::string>{""};
  if (parView.robotLinked && !parView.robotTaking) {
    wForms[kLink] = {"robot not taking data", "not taking", ""};
  } else if (parView.robotLinked) {
    wForms[kLink] = {"robot linked", "linked", ""};
  } else {
    // The state says so already, but for the calibration's progress.
    wForms[kLink] = {"robot link lost", parView.state == DriveState::robotLost ? "" : "link lost", ""};
  }
  // Said first: a SIGKILL now would leave the robot driving.
  if (!parView.guarded) {
    for (std::string& wForm : wForms[kLink]) wForm = wForm.empty() ? "unguarded" : "unguarded, " + wForm;
  }
  wForms[kRealtime] = parView.realtime ? std::vector<std::string>{"realtime", "rt", ""} : std::vector<std::string>{""};
  if (parView.remote.empty()) {
    wForms[kRemote] = {""};
  } else {
    wForms[kRemote] = {parView.remote, parView.remoteShort.empty() ? parView.remote : parView.remoteShort, ""};
  }
  wForms[kSeparator] = {"  ", " "};

  std::array<size_t, kFields> wChosen{};
  std::string wLine = joined(wForms, wChosen);
  for (const Field wField : kSteps) {
    if (wLine.size() <= wWidth) return wLine;
    if (wChosen[wField] + 1 < wForms[wField].size()) ++wChosen[wField];
    wLine = joined(wForms, wChosen);
  }
  return wLine.substr(0, wWidth);
}
