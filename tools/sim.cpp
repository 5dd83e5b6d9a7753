// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated robot's pieces that need no terminal.
#include "sim.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "drive.hpp"

namespace sim {

namespace {

// Turns raw input bytes into drive frames and text command lines, moves a simulated robot by those
// frames, and renders its run as text and as an SVG drawing. Bytes that FrameDecoder finds outside
// frames can be handed on to a LineSplitter, whose lines answerCommand answers. Frames set the
// wheel speeds that Robot::step applies tick by tick through advance, until its watchdog stops the
// wheels. The trace rows taken after the ticks are the whole input of pathSvg, which fits its
// scale to them through SvgFrame before it draws anything.
constexpr int kFrameSize = 3;

// One decimal, and no "-0.0" for a value that rounds to zero.
std::string decimal(double parValue) {
  if (std::fabs(parValue) < 0.05) parValue = 0;
  char wText[32];
  snprintf(wText, sizeof(wText), "%.1f", parValue);
  return wText;
}

std::string printable(std::string_view parText) {
  std::string wOut;
  for (char c : parText) wOut += (c >= 0x20 && c < 0x7F) ? c : '?';
  return wOut;
}

}  // namespace

// A frame may span several calls: mPart keeps its first bytes until the third arrives. The start
// byte is looked for only while mPart is empty, so the same value inside a frame is read as a
// speed. After a stray 'm', the bytes 'm' 'm' 20 20 give a frame with left 109, which counts as
// bad, and the last 20 is skipped.
void FrameDecoder::feed(std::span<const unsigned char> parBytes, const std::function<void(Frame)>& parOnFrame,
                        std::string* parSkipped) {
  for (unsigned char wByte : parBytes) {
    if (mPart.empty() && wByte != kDriveCommand) {
      ++mSkipped;
      if (parSkipped != nullptr) *parSkipped += static_cast<char>(wByte);
      continue;
    }
    mPart.push_back(wByte);
    if (mPart.size() < kFrameSize) continue;
    // The cast to a signed byte restores negative speeds: 0xEC becomes -20.
    Frame wFrame{static_cast<int8_t>(mPart[1]), static_cast<int8_t>(mPart[2])};
    mPart.clear();
    // An out-of-range frame is dropped with all its three bytes. They count in mBad, not in
    // mSkipped, and don't reach parSkipped.
    if (std::abs(wFrame.left) > kSpeedLimit || std::abs(wFrame.right) > kSpeedLimit) {
      ++mBad;
      continue;
    }
    ++mFrames;
    parOnFrame(wFrame);
  }
}

std::vector<std::string> LineSplitter::feed(std::string_view parBytes) {
  std::vector<std::string> wLines;
  for (char c : parBytes) {
    if (c == '\n') {
      if (mLine.ends_with('\r')) mLine.pop_back();
      wLines.push_back(std::move(mLine));
      // A moved-from string has an unspecified value, so it must be cleared before the next line
      // is collected in it.
      mLine.clear();
    } else if (mLine.size() < 256) {  // a runaway line is cut, not hoarded
      mLine += c;
    }
  }
  return wLines;
}

// Surrounding spaces and tabs are ignored, and a blank line gets an empty answer. Only the exact
// word "pilot" sets the flag that makes the caller switch to frames.
Answer answerCommand(std::string_view parLine) {
  auto wStart = parLine.find_first_not_of(" \t");
  if (wStart == std::string_view::npos) return {};
  parLine = parLine.substr(wStart, parLine.find_last_not_of(" \t") - wStart + 1);
  if (parLine == "help") {
    return {
        "commands:\r\n"
        "  help   this list\r\n"
        "  pilot  drive from 3-byte frames: 'm', left, right (signed, -40..40)\r\n",
        false};
  }
  if (parLine == "pilot") return {"pilot mode: waiting for drive frames\r\n", true};
  return {"unknown command '" + printable(parLine) + "'; send help for the list\r\n", false};
}

// The mean of the wheel speeds moves the robot and their difference turns it. With left 10 and
// right 22 cm/s it moves at 16 cm/s and turns at 12 / 12 = 1 rad/s, so it follows a circle of
// radius 16 cm. The heading is not wrapped here and may grow past a full turn; headingDegrees
// folds it for output.
Pose advance(const Pose& parPose, double parLeft, double parRight, double parSeconds) {
  const double wSpeed = (parLeft + parRight) / 2;
  const double wTurn = (parRight - parLeft) / kWheelBaseCm;  // rad/s, counterclockwise
  Pose wPose = parPose;
  // Equal wheel speeds would make the radius below a division by zero, so straight travel has its
  // own formula.
  if (std::fabs(wTurn) < 1e-12) {
    wPose.x += wSpeed * std::cos(parPose.heading) * parSeconds;
    wPose.y += wSpeed * std::sin(parPose.heading) * parSeconds;
    return wPose;
  }
  // Exact along the arc, so a long run does not drift from integration error.
  wPose.heading = parPose.heading + wTurn * parSeconds;
  // The radius carries a sign: it is negative for a clockwise turn going forward, and the same two
  // formulas then hold. It is 0 when the wheels turn equally in opposite directions, which leaves
  // x and y unchanged.
  const double wRadius = wSpeed / wTurn;
  wPose.x += wRadius * (std::sin(wPose.heading) - std::sin(parPose.heading));
  wPose.y -= wRadius * (std::cos(wPose.heading) - std::cos(parPose.heading));
  return wPose;
}

double headingDegrees(const Pose& parPose) {
  double wDegrees = std::remainder(parPose.heading * 180 / std::numbers::pi, 360.0);
  // std::remainder gives -180 to 180 with both ends possible; -180 is moved to 180 so that each
  // direction has one value.
  return wDegrees <= -180 ? wDegrees + 360 : wDegrees;
}

void Robot::command(Frame parFrame) {
  mLeft = parFrame.left;
  mRight = parFrame.right;
  mSinceFrame = 0;
}

// The watchdog is checked before moving and the counter raised after it, so one frame drives
// exactly 50 ticks. At speed 20 that is 50 steps of 0.2 cm, or 10 cm, and the 51st step zeroes the
// speeds.
void Robot::step() {
  if (mSinceFrame >= kWatchdogTicks) {
    mLeft = 0;
    mRight = 0;
  }
  const double wLeft = mLeft * kCmPerSecondPerUnit;
  const double wRight = mRight * kCmPerSecondPerUnit;
  mPose = advance(mPose, wLeft, wRight, kTickSeconds);
  // Driving backwards adds to the distance, while turning on the spot adds nothing, as the speeds
  // cancel before fabs.
  mDistance += std::fabs(wLeft + wRight) / 2 * kTickSeconds;
  // The counter stops at the limit, so it cannot overflow however long no frame comes.
  if (mSinceFrame < kWatchdogTicks) ++mSinceFrame;
}

// After the 50th step since a frame this already says waiting, although that step still moved the
// robot and left() and right() keep their speeds until the next one.
Wheels Robot::wheels() const {
  if (mSinceFrame >= kWatchdogTicks) return Wheels::waiting;
  return mLeft == 0 && mRight == 0 ? Wheels::zero : Wheels::driving;
}

std::string traceLine(const TraceRow& parRow) {
  char wText[128];
  snprintf(wText, sizeof(wText), "%.2f,%d,%d,%s,%s,%s\n", parRow.time, parRow.left, parRow.right,
           decimal(parRow.pose.x).c_str(), decimal(parRow.pose.y).c_str(),
           decimal(headingDegrees(parRow.pose)).c_str());
  return wText;
}

std::string summaryLine(const FrameDecoder& parDecoder, const Robot& parRobot) {
  return "summary: frames=" + std::to_string(parDecoder.frames()) + " bad=" + std::to_string(parDecoder.bad()) +
         " distance=" + decimal(parRobot.distance()) + " x=" + decimal(parRobot.pose().x) +
         " y=" + decimal(parRobot.pose().y) + " heading=" + decimal(headingDegrees(parRobot.pose()));
}

std::string telemetryLine(const Pose& parPose) {
  return "pose x=" + decimal(parPose.x) + " y=" + decimal(parPose.y) + " heading=" + decimal(headingDegrees(parPose)) +
         "\r\n";
}

namespace {

constexpr double kMarginPx = 40;
constexpr double kDrawingPx = 720;         // the longer side of the drawn area
constexpr double kStillMarkSeconds = 0.3;  // shorter stops are not marked

class SvgFrame {
 public:
  explicit SvgFrame(const std::vector<TraceRow>& parRows) {
    // The bounds start from 0 rather than from the first row, so the origin, where the start mark
    // and the axes go, is inside the drawing even for an empty run.
    double wMinX = 0, wMaxX = 0, wMinY = 0, wMaxY = 0;
    for (const auto& wRow : parRows) {
      wMinX = std::min(wMinX, wRow.pose.x);
      wMaxX = std::max(wMaxX, wRow.pose.x);
      wMinY = std::min(wMinY, wRow.pose.y);
      wMaxY = std::max(wMaxY, wRow.pose.y);
    }
    const double wSpan = std::max({wMaxX - wMinX, wMaxY - wMinY, 40.0}) + 20;
    mGrid = wSpan <= 200 ? 10 : wSpan <= 1000 ? 50 : 100;
    // The edges are widened by at least 10 cm and rounded outwards to grid lines, which also keeps
    // the divisor of mScale above zero. A straight run from x = 0 to 300 gets a 50 cm grid and x
    // from -50 to 350, so 720 / 400 = 1.8 px per cm. One scale serves both axes, which keeps
    // angles true.
    mMinX = std::floor((wMinX - 10) / mGrid) * mGrid;
    mMaxX = std::ceil((wMaxX + 10) / mGrid) * mGrid;
    mMinY = std::floor((wMinY - 10) / mGrid) * mGrid;
    mMaxY = std::ceil((wMaxY + 10) / mGrid) * mGrid;
    mScale = kDrawingPx / std::max(mMaxX - mMinX, mMaxY - mMinY);
  }

  double px(double parX) const { return kMarginPx + (parX - mMinX) * mScale; }
  double py(double parY) const { return kMarginPx + (mMaxY - parY) * mScale; }  // +y points up
  double width() const { return px(mMaxX) + kMarginPx; }
  // The extra 60 px hold the legend, which pathSvg places by counting back from this height.
  double height() const { return py(mMinY) + kMarginPx + 60; }

  std::string grid() const {
    std::string wOut = "<g stroke=\"#e4e4e4\" stroke-width=\"1\">\n";
    for (double x = mMinX; x <= mMaxX + 1e-9; x += mGrid) wOut += line(px(x), py(mMinY), px(x), py(mMaxY));
    for (double y = mMinY; y <= mMaxY + 1e-9; y += mGrid) wOut += line(px(mMinX), py(y), px(mMaxX), py(y));
    wOut += "</g>\n<g stroke=\"#b0b0b0\" stroke-width=\"1\">\n";
    wOut += line(px(0), py(mMinY), px(0), py(mMaxY)) + line(px(mMinX), py(0), px(mMaxX), py(0));
    wOut += "</g>\n<g font-size=\"11\" fill=\"#808080\">\n";
    for (double x = mMinX; x <= mMaxX + 1e-9; x += mGrid) {
      wOut += text(px(x) - 6, py(mMinY) + 14, number(x));
    }
    for (double y = mMinY; y <= mMaxY + 1e-9; y += mGrid) wOut += text(px(mMinX) - 32, py(y) + 4, number(y));
    wOut += "</g>\n";
    return wOut;
  }

  double gridCm() const { return mGrid; }

  static std::string number(double parValue) { return std::to_string(static_cast<long>(std::lround(parValue))); }
  static std::string line(double x1, double y1, double x2, double y2) {
    return "<line x1=\"" + fixed(x1) + "\" y1=\"" + fixed(y1) + "\" x2=\"" + fixed(x2) + "\" y2=\"" + fixed(y2) +
           "\"/>\n";
  }
  // The text goes in unescaped, so it must hold no characters that XML reserves, such as < or &.
  static std::string text(double x, double y, const std::string& parText) {
    return "<text x=\"" + fixed(x) + "\" y=\"" + fixed(y) + "\">" + parText + "</text>\n";
  }
  static std::string fixed(double parValue) {
    char wText[32];
    snprintf(wText, sizeof(wText), "%.1f", parValue);
    return wText;
  }

 private:
  double mMinX, mMaxX, mMinY, mMaxY, mGrid, mScale;
};

}  // namespace

std::string pathSvg(const std::vector<TraceRow>& parRows, const std::string& parTitle) {
  const SvgFrame f(parRows);
  std::string wOut = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                     SvgFrame::fixed(f.width()) + "\" height=\"" + SvgFrame::fixed(f.height()) +
                     "\" font-family=\"sans-serif\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  wOut += SvgFrame::text(kMarginPx, 24, parTitle);
  wOut += f.grid();

  // The path, drawn where the wheels turned.
  std::string wPoints;
  auto wFlush = [&] {
    if (!wPoints.empty()) {
      wOut += "<polyline fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"2.5\" stroke-linejoin=\"round\" points=\"" +
              wPoints + "\"/>\n";
    }
    wPoints.clear();
  };
  for (size_t i = 0; i < parRows.size(); ++i) {
    // A row holds the pose at the end of its tick. The row after a driving one is included because
    // the last tick before the watchdog stops the wheels still moves the robot but is already
    // marked waiting.
    const bool wMoving = parRows[i].wheels == Wheels::driving || (i > 0 && parRows[i - 1].wheels == Wheels::driving);
    if (!wMoving) {
      wFlush();
      continue;
    }
    // A new line begins at the pose before its first tick, or that tick's movement would be
    // missing from the drawing.
    if (wPoints.empty() && i > 0) {
      wPoints +=
          SvgFrame::fixed(f.px(parRows[i - 1].pose.x)) + "," + SvgFrame::fixed(f.py(parRows[i - 1].pose.y)) + " ";
    }
    wPoints += SvgFrame::fixed(f.px(parRows[i].pose.x)) + "," + SvgFrame::fixed(f.py(parRows[i].pose.y)) + " ";
  }
  wFlush();

  // The stretches where the robot stood: zero speeds sent (suspended, or the
  // remote level), or no frames at all (the watchdog stopped the wheels).
  for (size_t i = 0; i < parRows.size();) {
    size_t j = i;
    while (j < parRows.size() && parRows[j].wheels == parRows[i].wheels) ++j;
    // Each row stands for a whole tick, so one is added to the difference: 100 rows from 1.00 to
    // 1.99 last 1 s.
    const double wSeconds = parRows[j - 1].time - parRows[i].time + kTickSeconds;
    if (parRows[i].wheels != Wheels::driving && wSeconds >= kStillMarkSeconds) {
      const bool wZero = parRows[i].wheels == Wheels::zero;
      // The square root keeps long stops from covering the path: 1 s gives a radius of 6 px, 100 s
      // gives 24.
      const double wRadius = 4 + 2 * std::sqrt(wSeconds);
      wOut += "<circle cx=\"" + SvgFrame::fixed(f.px(parRows[i].pose.x)) + "\" cy=\"" +
              SvgFrame::fixed(f.py(parRows[i].pose.y)) + "\" r=\"" + SvgFrame::fixed(wRadius) + "\" " +
              (wZero ? "fill=\"#f0a030\" fill-opacity=\"0.6\" stroke=\"#c07000\""
                     : "fill=\"none\" stroke=\"#d02020\" stroke-width=\"2\" stroke-dasharray=\"3 2\"") +
              "><title>" + (wZero ? "zero speeds" : "no frames, wheels stopped") + " for " + SvgFrame::fixed(wSeconds) +
              " s</title></circle>\n";
    }
    i = j;
  }

  // Start and end, with the robot's heading at the end.
  const Pose wEnd = parRows.empty() ? Pose{} : parRows.back().pose;
  wOut += "<circle cx=\"" + SvgFrame::fixed(f.px(0)) + "\" cy=\"" + SvgFrame::fixed(f.py(0)) +
          "\" r=\"5\" fill=\"#20a040\"/>\n";
  wOut += SvgFrame::text(f.px(0) + 8, f.py(0) - 8, "start");
  const double wEx = f.px(wEnd.x);
  const double wEy = f.py(wEnd.y);
  // The end is a cross with an 18 px stroke along the heading. The sine is subtracted because
  // SVG's y grows downwards.
  wOut += "<g stroke=\"black\" stroke-width=\"2.5\">\n" + SvgFrame::line(wEx - 5, wEy - 5, wEx + 5, wEy + 5) +
          SvgFrame::line(wEx - 5, wEy + 5, wEx + 5, wEy - 5) +
          SvgFrame::line(wEx, wEy, wEx + 18 * std::cos(wEnd.heading), wEy - 18 * std::sin(wEnd.heading)) + "</g>\n";
  wOut += SvgFrame::text(wEx + 8, wEy + 16, "end");

  // Legend under the drawing.
  double wY = f.height() - 44;
  wOut += "<g font-size=\"12\">\n";
  wOut += "<line x1=\"40\" y1=\"" + SvgFrame::fixed(wY - 4) + "\" x2=\"64\" y2=\"" + SvgFrame::fixed(wY - 4) +
          "\" stroke=\"#1f5fbf\" stroke-width=\"2.5\"/>\n" + SvgFrame::text(70, wY, "driving");
  wOut += "<circle cx=\"160\" cy=\"" + SvgFrame::fixed(wY - 4) +
          "\" r=\"6\" fill=\"#f0a030\" fill-opacity=\"0.6\" stroke=\"#c07000\"/>\n" +
          SvgFrame::text(172, wY, "zero speeds: suspended or level");
  wOut += "<circle cx=\"400\" cy=\"" + SvgFrame::fixed(wY - 4) +
          "\" r=\"6\" fill=\"none\" stroke=\"#d02020\" stroke-width=\"2\" stroke-dasharray=\"3 2\"/>\n" +
          SvgFrame::text(412, wY, "no frames: wheels stopped");
  wOut += SvgFrame::text(40, wY + 22,
                         "grid " + SvgFrame::number(f.gridCm()) +
                             " cm; x to the right, y up; the robot starts at 0,0 "
                             "facing +x; a mark's size grows with the time stood");
  wOut += "</g>\n</svg>\n";
  return wOut;
}

}  // namespace sim
