/*
 * Tests ClassRegistry, which maps program ids to factories, and CreateObject, which uses the
 * registry shared by the process. Most tests register small lambdas on a registry of their own and
 * tell from the type of the created object, or from the thrown error, which factory ran. The last
 * test works on one registry from several threads at once.
 */
#include "automation/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "automation/collection.hpp"
#include "catch_com_error.hpp"

namespace torvik::automation {
namespace {

using test_support::CatchComError;

// The factory captures this to count its calls. That is valid because the registry is a member of
// the fixture and goes away with it.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.Register("Torvik.Telescope", [this] {
      ++created_;
      return std::make_shared<Collection>();
    });
  }

  ClassRegistry registry_;
  int created_ = 0;
};

TEST_F(RegistryTest, CreatesByProgIdInAnyCase) {
  for (const char* progid : {"Torvik.Telescope", "torvik.telescope", "TORVIK.TELESCOPE"}) {
    EXPECT_NE(std::dynamic_pointer_cast<Collection>(registry_.Create(progid)), nullptr) << progid;
  }
  // Three calls ran the factory three times, so objects are not kept and handed out again.
  EXPECT_EQ(created_, 3);
}

TEST_F(RegistryTest, UnknownProgIdCannotBeCreated) {
  const ComError error = CatchComError([&] { registry_.Create("Torvik.Focuser"); });
  EXPECT_EQ(error.hresult(), kRtCantCreateObject);
  EXPECT_NE(error.description().find("Torvik.Focuser"), std::string::npos) << error.what();

  // A factory that returns null counts as a failure as well, so callers of Create do not receive a
  // null object from it.
  registry_.Register("Torvik.Empty", [] { return ObjectPtr(); });
  EXPECT_EQ(CatchComError([&] { registry_.Create("Torvik.Empty"); }).hresult(),
            kRtCantCreateObject);
}

// The factory's own error must reach the caller with its fields intact and not be replaced by
// kRtCantCreateObject.
TEST_F(RegistryTest, FactoryErrorsPassThroughUnchanged) {
  registry_.Register("Torvik.Broken", []() -> ObjectPtr {
    throw ComError(HResult(0x80040400u), "Torvik.Broken", "No serial port", "driver.chm", 3);
  });
  const ComError error = CatchComError([&] { registry_.Create("torvik.broken"); });
  EXPECT_EQ(error.hresult(), HResult(0x80040400u));
  EXPECT_EQ(error.source(), "Torvik.Broken");
  EXPECT_EQ(error.description(), "No serial port");
  EXPECT_EQ(error.help_file(), "driver.chm");
  EXPECT_EQ(error.help_context(), 3);

  registry_.Register("Torvik.Throws", []() -> ObjectPtr { throw std::runtime_error("boom"); });
  EXPECT_THROW(registry_.Create("Torvik.Throws"), std::runtime_error);
}

TEST_F(RegistryTest, RegisteringAgainReplaces) {
  registry_.Register("Torvik.Dome", [] { return std::make_shared<Collection>(); });
  registry_.Register("TORVIK.DOME",
                     [] { return std::make_shared<Enumerator>(std::vector<Variant>{}); });
  EXPECT_NE(std::dynamic_pointer_cast<Enumerator>(registry_.Create("torvik.dome")), nullptr);
  // Both spellings are one entry, and the later one is kept. The list is in name order: Telescope
  // was registered first but comes last.
  EXPECT_EQ(registry_.ProgIds(), (std::vector<std::string>{"TORVIK.DOME", "Torvik.Telescope"}));

  EXPECT_TRUE(registry_.Unregister("torvik.DOME"));
  // Nothing is left to remove the second time, which is reported by false.
  EXPECT_FALSE(registry_.Unregister("torvik.DOME"));
  EXPECT_EQ(registry_.ProgIds(), (std::vector<std::string>{"Torvik.Telescope"}));
}

// The outer factory calls Create on the same registry while it is being run. If Create held a
// non-recursive lock during the factory call, this would deadlock.
TEST_F(RegistryTest, FactoriesMayCreateOtherObjects) {
  registry_.Register("Torvik.Outer", [this] { return registry_.Create("Torvik.Telescope"); });
  EXPECT_NE(registry_.Create("Torvik.Outer"), nullptr);
}

TEST(CreateObjectTest, UsesTheProcessRegistry) {
  ClassRegistry::Instance().Register("TorvikTest.CreateObject",
                                     [] { return std::make_shared<Collection>(); });
  EXPECT_NE(std::dynamic_pointer_cast<Collection>(CreateObject("torviktest.createobject")),
            nullptr);
  // Instance() outlives the test, so the entry is removed again; the check that follows shows that
  // it is gone.
  ClassRegistry::Instance().Unregister("TorvikTest.CreateObject");
  EXPECT_EQ(CatchComError([] { CreateObject("TorvikTest.CreateObject"); }).hresult(),
            kRtCantCreateObject);
}

TEST(ClassRegistryThreadTest, RegisterAndCreateFromManyThreads) {
  ClassRegistry registry;
  registry.Register("Shared", [] { return std::make_shared<Collection>(); });
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop changes it; the registry and the counter are captured
    // by reference and must outlive the threads.
    threads.emplace_back([&registry, &created, t] {
      const std::string own = "Own" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        registry.Register(own, [] { return std::make_shared<Collection>(); });
        if (registry.Create("shared") && registry.Create(own)) ++created;
        // The result is not needed. The call makes listing overlap with the other threads'
        // registrations.
        registry.ProgIds();
      }
    });
  }
  // Joining comes before the checks, so that the totals are final: 4 threads with 500 rounds each
  // make 2000.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(created.load(), 2000);
  // "Shared" plus "Own0" to "Own3". Registering an id 500 times leaves one entry.
  EXPECT_EQ(registry.ProgIds().size(), 5u);
}

}  // namespace
}  // namespace torvik::automation
