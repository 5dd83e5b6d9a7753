// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated robot's pieces that need no terminal: the drive-frame
// decoder, the text commands, differential-drive kinematics with the
// firmware's watchdog, and the drawing of the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

inline constexpr double kCmPerSecondPerUnit = 1.0;  // a wheel at speed 20 rolls 20 cm/s
inline constexpr double kWheelBaseCm = 12.0;
inline constexpr double kTickSeconds = 0.01;  // integrated at 100 Hz
inline constexpr int kWatchdogTicks = 50;     // wheels stop 500 ms after the last frame
inline constexpr int kTelemetryTicks = 100;   // one pose line a second

struct Frame {
  int left = 0;
  int right = 0;
  bool operator==(const Frame&) const = default;
};

// Splits the robot's input into 3-byte drive frames ('m', left, right;
// signed 8-bit), across reads.
class FrameDecoder {
 public:
  // Decodes these bytes, calling parOnFrame for each frame in range; bytes
  // outside frames are added to parSkipped when given.
  void feed(std::span<const unsigned char> parBytes, const std::function<void(Frame)>& parOnFrame,
            std::string* parSkipped = nullptr);
  uint64_t frames() const { return mFrames; }      // good frames
  uint64_t bad() const { return mBad; }            // frames with a speed outside -40..40, ignored
  uint64_t skipped() const { return mSkipped; }    // bytes outside any frame
  size_t pending() const { return mPart.size(); }  // bytes of a frame the next read may finish

 private:
  std::vector<unsigned char> mPart;  // a frame cut short by the end of a read
  uint64_t mFrames = 0;
  uint64_t mBad = 0;
  uint64_t mSkipped = 0;
};

// Collects text command lines, ended by LF with or without a CR before it.
class LineSplitter {
 public:
  // Adds bytes; returns the lines they complete.
  std::vector<std::string> feed(std::string_view parBytes);

 private:
  std::string mLine;
};

struct Answer {
  std::string text;  // each line ended by CR LF
  bool pilot = false;
};

// The robot's answer to one text command line.
Answer answerCommand(std::string_view parLine);

struct Pose {
  double x = 0;        // cm
  double y = 0;        // cm
  double heading = 0;  // radians, counterclockwise from +x
};

// Moves a differential-drive robot for parSeconds with these wheel speeds (cm/s).
Pose advance(const Pose& parPose, double parLeft, double parRight, double parSeconds);

// Heading in degrees, -180 < h <= 180.
double headingDegrees(const Pose& parPose);

enum class Wheels { waiting, driving, zero };  // waiting: no frame for 500 ms

// The robot's state over time, one tick at a time.
class Robot {
 public:
  // A drive frame arrived.
  void command(Frame parFrame);
  // One tick of 10 ms.
  void step();

  const Pose& pose() const { return mPose; }
  double distance() const { return mDistance; }
  int left() const { return mLeft; }
  int right() const { return mRight; }
  Wheels wheels() const;

 private:
  Pose mPose;
  double mDistance = 0;
  int mLeft = 0;
  int mRight = 0;
  int mSinceFrame = kWatchdogTicks;
};

struct TraceRow {
  double time;
  int left;
  int right;
  Pose pose;
  Wheels wheels;
};

// One CSV row of the trace: time, left, right, x, y, heading.
std::string traceLine(const TraceRow& parRow);

// A top-down SVG drawing of the path, to scale, with a grid; start, end and
// the stretches where the wheels stood still are marked.
std::string pathSvg(const std::vector<TraceRow>& parRows, const std::string& parTitle);

// The last line: summary: frames=N bad=N distance=D x=X y=Y heading=H
std::string summaryLine(const FrameDecoder& parDecoder, const Robot& parRobot);

// The telemetry line sent once a second, ended by CR LF.
std::string telemetryLine(const Pose& parPose);

}  // namespace sim
