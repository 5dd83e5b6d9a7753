// SPDX-License-Identifier: GPL-2.0-or-later
// Every option of drovoWii, once: its names and value, how it is taken and
// shown, and what --help, the manual, the shell completions and the example
// config say of it, so that none of them is written by hand. A new setting
// is a row here, its field in Options and the code that heeds it, and its
// test. Errors are a Result (result.hpp) carrying the message a person reads.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "options.hpp"
#include "result.hpp"

// What a shell offers for an option's value.
enum class Complete {
  none,    // the option takes no value
  file,    // a file name
  device,  // the robot's device: its usual ports first, then a file name
  remote,  // the address of a Wii Remote connected now
  words,   // one of OptionEntry::words
  value,   // a value of the user's own: nothing to offer
};

// How an option's value is taken; the failure says why it is not one.
using Apply = Result<> (*)(const std::string& parValue, Options& parOptions);
// The value in effect of a setting, as a config file writes it; empty for none.
using Show = std::string (*)(const Options& parOptions);

// The texts may name the build's defaults as {device}, {remote} and
// {system-config}; fillIn puts them in.
struct OptionEntry {
  const char* name;
  char shortName = 0;             // 0: none
  const char* metavar = nullptr;  // the value's name; nullptr: the option takes none
  bool inConfig = false;          // a config file may set it
  Apply apply = nullptr;
  Show show = nullptr;          // nullptr: the command line's only
  const char* unset = nullptr;  // what no value means; nullptr: there is always one
  const char* help = "";        // --help's words, wrapped as it prints them
  const char* summary = "";     // the few words zsh and fish show beside the option
  const char* manual = "";      // the manual's paragraph, in roff, below the option's tag
  Complete complete = Complete::none;
  const char* words = nullptr;      // Complete::words: the words, blank-separated
  const char* valueName = nullptr;  // what zsh says the value is
  const char* excludes = nullptr;   // zsh: the options it excludes; nullptr: its own names, when it has two
  const char* example = nullptr;    // a setting: the example config's comment
  const char* exampleValue = nullptr;

  bool takesValue() const { return metavar != nullptr; }
};

// The options, in the order --help lists them.
std::span<const OptionEntry> optionTable();

// The build's defaults the texts name, each placeholder with its value.
std::vector<std::pair<std::string, std::string>> buildDefaults();

// parText with each placeholder of parValues replaced by its value.
std::string fillIn(std::string_view parText, const std::vector<std::pair<std::string, std::string>>& parValues);

// parText's words in lines: the first at most parFirst columns wide, the
// others parWidth; a word longer than its line stands alone.
std::vector<std::string> wrapWords(std::string_view parText, size_t parFirst, size_t parWidth);
