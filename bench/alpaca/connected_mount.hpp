// A served mount on a simulator, connected over Alpaca by client 1 with no
// settle time, as the benchmarks' clients find it.
#pragma once

#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "bench_client.hpp"
#include "served_mount.hpp"
#include "sim/simulator.hpp"

namespace torvik::bench {

class ConnectedMount {
 public:
  ConnectedMount(const std::string& name, sim::SimulatorOptions options)
      : mount_(name, std::move(options)) {
    namespace http = boost::beast::http;
    Client setup(port());
    setup.Send(http::verb::put, kApi + "connected", "Connected=true&ClientID=1");
    setup.Send(http::verb::put, kApi + "slewsettletime", "SlewSettleTime=0&ClientID=1");
  }
  std::uint16_t port() const { return mount_.port(); }
  sim::Simulator& simulator() { return mount_.simulator(); }

 private:
  ServedMount mount_;
};

}  // namespace torvik::bench
