/*
 * Creates the platform objects, each after a look at the process-wide injected faults.
 */
#include "platform/objects.hpp"

#include <mutex>

namespace torvik::platform {
namespace {

std::mutex g_faults_mutex;
CreationFaults g_faults;

}  // namespace

void SetCreationFaults(CreationFaults faults) {
  std::lock_guard lock(g_faults_mutex);
  // Replaces the whole set: a fault stays for later creations until another call leaves it out.
  g_faults = std::move(faults);
}

CreationFaults GetCreationFaults() {
  std::lock_guard lock(g_faults_mutex);
  return g_faults;
}

std::shared_ptr<Util> CreateUtil() {
  // Works on a copy, so the mutex is already released when the fault is thrown.
  if (auto fault = GetCreationFaults().util) throw *fault;
  return std::make_shared<Util>();
}

std::shared_ptr<Util2> CreateUtil2() {
  if (auto fault = GetCreationFaults().util2) throw *fault;
  return std::make_shared<Util2>();
}

std::shared_ptr<Profile> CreateProfile() {
  if (auto fault = GetCreationFaults().profile) throw *fault;
  return std::make_shared<Profile>();
}

}  // namespace torvik::platform
