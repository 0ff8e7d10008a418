// The state of one motion command, shared by its members: a slew, a sync,
// a homing run, a pulse's start.
#pragma once

#include <cstdint>

#include "driver/telescope.hpp"

namespace torvik::driver {

// A motion member and the members it calls form one command, whose state
// lives on the call's own stack: other calls run at its waits, and must
// neither see nor change it.
class Telescope::MotionCommand {
 public:
  explicit MotionCommand(const Telescope& t) : client_aborts(t.m_ClientAborts) {}
  MotionCommand(const MotionCommand&) = delete;
  MotionCommand& operator=(const MotionCommand&) = delete;

  // At most one "stop" per command.
  bool stop_sent = false;
  // The clients' aborts when it began; one more means its motion is off.
  std::uint64_t client_aborts;
};

}  // namespace torvik::driver
