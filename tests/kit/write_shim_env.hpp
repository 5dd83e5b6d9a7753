// SPDX-License-Identifier: GPL-2.0-or-later
// The environment that preloads the write shim (tests/kit/write_shim.cpp) into
// the program, with its plan for the robot's device.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "pty_robot.hpp"

// parPlan: the shim's DROVO_SHIM_... settings, as NAME=VALUE.
inline ChildEnv writeShimEnv(const PtyRobot& parRobot, const std::vector<std::string>& parPlan) {
  const char* wPreload = getenv("LD_PRELOAD");
  const char* wAsan = getenv("ASAN_OPTIONS");
  ChildEnv wEnv{{
      std::string("LD_PRELOAD=") + DROVO_WRITE_SHIM + (wPreload != nullptr ? std::string(" ") + wPreload : ""),
      // The shim loads ahead of an address sanitizer's runtime, which that
      // runtime refuses unless told; the shim itself is not instrumented.
      (wAsan != nullptr ? "ASAN_OPTIONS=" + std::string(wAsan) + ":" : std::string("ASAN_OPTIONS=")) +
          "verify_asan_link_order=0",
      "DROVO_SHIM_DEVICE=" + parRobot.path(),
  }};
  wEnv.vars.insert(wEnv.vars.end(), parPlan.begin(), parPlan.end());
  return wEnv;
}
