// Checks on thrown ComErrors, shared by the automation tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "automation/com_error.hpp"

namespace torvik::automation::test_support {

// The ComError that `action` throws; a test failure (and an empty error)
// when it throws none.
template <class F>
ComError CatchComError(F&& action) {
  try {
    action();
  } catch (const ComError& error) {
    return error;
  }
  ADD_FAILURE() << "no ComError was thrown";
  return ComError(0, "", "");
}

}  // namespace torvik::automation::test_support
