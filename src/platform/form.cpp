#include "platform/form.hpp"

namespace torvik::platform {
namespace {

// Installed and removed on the apartment thread only, as the user
// interface is.
FormHost* g_current_host = nullptr;

}  // namespace

FormHost* CurrentFormHost() {
  return g_current_host;
}

ScopedFormHost::ScopedFormHost(FormHost& host) : previous_(g_current_host) {
  g_current_host = &host;
}

ScopedFormHost::~ScopedFormHost() {
  g_current_host = previous_;
}

}  // namespace torvik::platform
