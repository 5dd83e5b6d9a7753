// SPDX-License-Identifier: GPL-2.0-or-later
// The outcome of a call whose failure a person reads: a value, or the message
// that names what failed and the next step. errno stays at the system-call
// edge; above it, a failure that has something to say says it here.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

// Why a call failed, in words for the person at the robot.
struct Failure {
  std::string message;
};

inline Failure fail(std::string parMessage) { return Failure{std::move(parMessage)}; }

template <class T = void>
class [[nodiscard]] Result {
 public:
  Result(T parValue) : mOutcome(std::in_place_index<0>, std::move(parValue)) {}
  Result(Failure parFailure) : mOutcome(std::in_place_index<1>, std::move(parFailure)) {}

  bool ok() const { return mOutcome.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(mOutcome); }
  const T& value() const& { return std::get<0>(mOutcome); }
  T&& value() && { return std::get<0>(std::move(mOutcome)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(mOutcome).message; }
  // The failure itself, to be handed up unchanged.
  Failure failure() const { return std::get<1>(mOutcome); }

 private:
  std::variant<T, Failure> mOutcome;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure parFailure) : mFailure(std::move(parFailure)) {}

  bool ok() const { return !mFailure.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return mFailure->message; }
  Failure failure() const { return *mFailure; }

 private:
  std::optional<Failure> mFailure;
};
