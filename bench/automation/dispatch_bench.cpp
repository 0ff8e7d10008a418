// What late binding costs over a direct call: by name (hash and compare on
// every call, as a script does) and by DispId (looked up once, as a client
// that caches GetIDsOfNames does).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "automation/dispatch.hpp"

namespace {

using torvik::automation::ClassInfo;
using torvik::automation::DispId;
using torvik::automation::FindMember;
using torvik::automation::InvokeKind;
using torvik::automation::Object;
using torvik::automation::Optional;
using torvik::automation::TypeInfo;
using torvik::automation::Variant;

// The object every benchmark here calls. Its getters return a constant or a plain field and do
// almost no work, so the measured time is the cost of reaching them. Members are reachable by name
// or DispId only through the table in GetTypeInfo; one left out there can still be called
// directly.
class Mount : public Object {
 public:
  double Altitude() const { return altitude_; }
  bool GetTracking() const { return tracking_; }
  void SetTracking(bool tracking) { tracking_ = tracking; }
  double Azimuth() const { return 180.0; }
  double Declination() const { return 10.0; }
  double RightAscension() const { return 5.0; }
  double SiderealTime() const { return 12.0; }
  std::string CommandString(const std::string& command, const std::string& verb) {
    return verb + command;
  }

  const TypeInfo& GetTypeInfo() const override {
    // A function-local static, so the table is built on the first call and shared by every Mount
    // after that. Later calls pay only for the initialization check, not for the build.
    static const auto info =
        ClassInfo<Mount>("Mount")
            .Get("Altitude", &Mount::Altitude)
            .Get("Azimuth", &Mount::Azimuth)
            .Get("Declination", &Mount::Declination)
            .Get("RightAscension", &Mount::RightAscension)
            .Get("SiderealTime", &Mount::SiderealTime)
            .Property("Tracking", &Mount::GetTracking, &Mount::SetTracking)
            .Method("CommandString", &Mount::CommandString, {"Command", Optional("Verb", "GET")})
            .Build();
    return info;
  }

 private:
  double altitude_ = 45.0;
  bool tracking_ = false;
};

void BM_DirectGet(benchmark::State& state) {
  const auto mount = std::make_shared<Mount>();
  // The pointer itself is volatile, so it is read again on each iteration.
  Mount* volatile target = mount.get();  // keeps the call from being folded away
  for (auto _ : state) benchmark::DoNotOptimize(target->Altitude());
}
BENCHMARK(BM_DirectGet);

void BM_GetPropertyByName(benchmark::State& state) {
  const auto mount = std::make_shared<Mount>();
  // GetProperty has no using declaration: argument-dependent lookup finds it because Mount derives
  // from an automation type.
  for (auto _ : state) benchmark::DoNotOptimize(GetProperty(*mount, "Altitude"));
}
BENCHMARK(BM_GetPropertyByName);

void BM_GetPropertyByNameOtherCase(benchmark::State& state) {
  const auto mount = std::make_shared<Mount>();
  // Same member as BM_GetPropertyByName, so the gap between the two is the price of a spelling
  // that differs in case from the table's.
  for (auto _ : state) benchmark::DoNotOptimize(GetProperty(*mount, "ALTITUDE"));
}
BENCHMARK(BM_GetPropertyByNameOtherCase);

void BM_GetPropertyByLongName(benchmark::State& state) {
  const auto mount = std::make_shared<Mount>();
  // Fourteen characters against the eight of "Altitude", to show how the cost grows with the
  // name's length.
  for (auto _ : state) benchmark::DoNotOptimize(GetProperty(*mount, "RightAscension"));
}
BENCHMARK(BM_GetPropertyByLongName);

void BM_GetPropertyByLongNameOtherCase(benchmark::State& state) {
  const auto mount = std::make_shared<Mount>();
  for (auto _ : state) benchmark::DoNotOptimize(GetProperty(*mount, "RIGHTASCENSION"));
}
BENCHMARK(BM_GetPropertyByLongNameOtherCase);

void BM_GetPropertyByDispId(benchmark::State& state) {
  const auto mount = std::make_shared<Mount>();
  // Looked up before the loop, so the iterations time Invoke alone. The dereference relies on
  // "Altitude" being registered in GetTypeInfo.
  const DispId id = *FindMember(mount->GetTypeInfo(), "Altitude");
  for (auto _ : state) benchmark::DoNotOptimize(Invoke(*mount, id, InvokeKind::PropertyGet));
}
BENCHMARK(BM_GetPropertyByDispId);

void BM_PutPropertyByName(benchmark::State& state) {
  const auto mount = std::make_shared<Mount>();
  for (auto _ : state) PutProperty(*mount, "Tracking", true);
  // Reading the flag back after the loop gives the stored value a use.
  benchmark::DoNotOptimize(mount->GetTracking());
}
BENCHMARK(BM_PutPropertyByName);

void BM_CallMethodWithStrings(benchmark::State& state) {
  const auto mount = std::make_shared<Mount>();
  // Built outside the loop, so creating the Variants is not timed. Both arguments are given, so
  // Verb's default of "GET" plays no part.
  const Variant args[] = {"X", "PUT"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(Invoke(*mount, "CommandString", InvokeKind::Method, args));
  }
}
BENCHMARK(BM_CallMethodWithStrings);

}  // namespace

BENCHMARK_MAIN();
