// Creation of the platform objects a driver object holds (the utility
// objects and the profile object), with failures that tests can inject to
// see how creation copes with a platform that is not there.
#pragma once

#include <memory>
#include <optional>

#include "automation/com_error.hpp"
#include "platform/profile.hpp"
#include "platform/util.hpp"

namespace torvik::platform {

struct CreationFaults {
  std::optional<automation::ComError> util;
  std::optional<automation::ComError> util2;
  std::optional<automation::ComError> profile;
  std::optional<automation::ComError> astro;  // thrown by LoadLibrary
};
void SetCreationFaults(CreationFaults faults);
CreationFaults GetCreationFaults();

// Each throws its injected fault, if any.
std::shared_ptr<Util> CreateUtil();
std::shared_ptr<Util2> CreateUtil2();
std::shared_ptr<Profile> CreateProfile();

}  // namespace torvik::platform
