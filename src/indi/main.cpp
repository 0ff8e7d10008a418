// The program indiserver starts. libindidriver brings main() and INDI's
// event loop; the device registers itself with the library when it is made.
#include <memory>

#include "indi/torvik_telescope.hpp"

namespace {

const std::unique_ptr<torvik::indi::TorvikTelescope> g_telescope =
    std::make_unique<torvik::indi::TorvikTelescope>();

}  // namespace
