/*
 * Runs a device, and on request an HTTP server in front of it, inside the test process against a
 * simulator and a temporary profile. Device and server are built on first use, so options set
 * earlier take effect. Driver work is posted to one apartment thread, and a test that needs its
 * result blocks on a promise. Problems and call records cross between threads under one mutex.
 * Teardown runs from the outside in: server, setup pages, apartment thread, device, simulator,
 * profile.
 */
#include "server_fixture.hpp"

#include <unistd.h>

#include <future>

#include "driver/mount_context.hpp"
#include "driver/setup/setup_session.hpp"
#include "driver/telescope.hpp"
#include "platform/profile.hpp"
#include "platform/profile_store.hpp"
#include "support/test_profile.hpp"

namespace torvik::alpaca::testing {

ApartmentThread::ApartmentThread(platform::Apartment& apartment, TelescopeDevice& device)
    : apartment_(apartment), device_(device), thread_([this] { apartment_.Run(); }) {}

ApartmentThread::~ApartmentThread() {
  // Release and Stop share one posted call: the device lets go on the thread that used it, and the
  // loop ends only after that.
  apartment_.PostCall([this] {
    device_.Release();
    apartment_.Stop();
  });
  thread_.join();
}

DeviceTest::DeviceTest(sim::SimulatorOptions sim_options) : sim_(std::move(sim_options)) {
  driver::ResetProcessState();
  driver::RegisterTelescopeClass();
  // The simulator starts first because the profile has to name its port.
  sim_.Start();
  dir_ = torvik::testing::MakeTestProfile("torvik-alpaca-test-", sim_.port());
}

DeviceTest::~DeviceTest() {
  // For a ServerTest this is a second call, which finds the pointers already empty.
  StopApartment();
  // A reconnection may still wait in the link that the reset below takes
  // down, and the link's transfers use the apartment: the waits end first.
  apartment_.UnwindWaits();
  sim_.Stop();
  driver::ResetProcessState();
  platform::ProfileStore::SetActivePath({});
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void DeviceTest::StopApartment() {
  // The thread goes before the device, since its destructor still posts a call to Release.
  // Clearing the flag lets the next device be prepared in turn.
  apartment_thread_.reset();
  device_.reset();
  prepare_posted_ = false;
}

TelescopeDevice& DeviceTest::device() {
  if (!device_) {
    device_ = std::make_unique<TelescopeDevice>(device_options_);
    apartment_thread_ = std::make_unique<ApartmentThread>(apartment_, *device_);
  }
  return *device_;
}

// Posts the device's preparation once and does not wait for it; PrepareProblems is the call that
// waits. The lock covers only storing the result, not the preparation itself.
void DeviceTest::Prepare() {
  if (prepare_posted_) return;
  prepare_posted_ = true;
  TelescopeDevice& prepared = device();
  apartment_.PostCall([this, &prepared] {
    auto found = prepared.Prepare();
    std::lock_guard lock(mutex_);
    problems_ = std::move(found);
  });
}

std::vector<std::string> DeviceTest::PrepareProblems() {
  // Prepare has been posted; a call behind it has seen it done.
  Prepare();
  std::promise<void> done;
  apartment_.PostCall([&done] { done.set_value(); });
  done.get_future().wait();
  std::lock_guard lock(mutex_);
  return problems_;
}

const RouteTable& DeviceTest::Routes() {
  PrepareProblems();
  const RouteTable* routes = device().routes();
  if (routes == nullptr) {
    // ADD_FAILURE marks the test failed but does not leave the function, so a reference to some
    // table must still be returned.
    ADD_FAILURE() << "the device has no routes: it could not make its driver object";
    return RouteTable::ServerAnswersOnly();
  }
  return *routes;
}

void DeviceTest::SetSetting(const std::string& name, const std::string& value) {
  torvik::testing::WriteDriverSetting(name, value);
}

std::string DeviceTest::GetSetting(const std::string& name) {
  return torvik::testing::ReadDriverSetting(name);
}

void DeviceTest::Keep(const CallRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<CallRecord> DeviceTest::Records() {
  // Returns a copy, so a test can walk the records while calls are still being added.
  std::lock_guard lock(mutex_);
  return records_;
}

ServerTest::ServerTest(sim::SimulatorOptions sim_options) : DeviceTest(std::move(sim_options)) {
  options_.address = "127.0.0.1";
  // With port 0 the system picks a free port.
  options_.port = 0;
  options_.discovery.reset();
  options_.identity.version = "4.4.0";
  options_.identity.location = "test bench";
  options_.identity.unique_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  options_.on_call = [this](const CallRecord& record) { Keep(record); };
}

ServerTest::~ServerTest() {
  // Both stops happen here, not in the base destructor, because by then this class's server and
  // pages would be gone. The server goes first, as it was given the apartment and the device.
  StopServer();
  StopApartment();
}

// Starts nothing itself: the next server() builds a fresh device and server on the same simulator
// and profile. Setup pages are dropped too, so EnableSetupPage has to be called again.
void ServerTest::Restart() {
  StopServer();
  StopApartment();
}

void ServerTest::StopServer() {
  // Noted before the reset, because it decides where the pages may be destroyed. Without a server
  // the apartment thread may never have started, and waiting for a posted call would then hang.
  const bool served = server_ != nullptr;
  server_.reset();
  if (setup_pages_ && !served) {
    // No server, no session: nothing to let go on the apartment.
    setup_pages_.reset();
    options_.setup_pages = nullptr;
  }
  if (setup_pages_) {
    std::promise<void> gone;
    apartment_.PostCall([this, &gone] {
      setup_pages_.reset();
      gone.set_value();
    });
    gone.get_future().wait();
    options_.setup_pages = nullptr;
  }
}

// Call this before the first server(), which takes the options as they are then. A session shares
// ownership of the driver object, so StopServer destroys the pages on the apartment while its
// thread still runs.
void ServerTest::EnableSetupPage() {
  SetupPageOptions pages;
  pages.make_session = [this]() -> std::unique_ptr<platform::FormSession> {
    auto telescope = std::dynamic_pointer_cast<driver::Telescope>(device().DriverObject());
    if (telescope == nullptr) throw std::runtime_error("the driver object cannot be made");
    return std::make_unique<driver::setup::SetupSession>(std::move(telescope));
  };
  pages.connection_holders = [this] { return device().ConnectionHolders(); };
  setup_pages_ = std::make_unique<SetupDialogPages>(std::move(pages));
  options_.setup_pages = setup_pages_.get();
}

Server& ServerTest::server() {
  if (!server_) {
    // Queued before the server starts, so the preparation is ahead of calls that requests bring.
    Prepare();
    server_ = std::make_unique<Server>(options_, apartment_, device());
    server_->Start();
  }
  return *server_;
}

// The assertions leave only this helper; a caller that must not go on has to check for a fatal
// failure.
void ServerTest::Connect(AlpacaClient& client) {
  const Envelope answer = ReadEnvelope(client.Put(Api("connected"), "Connected=true"));
  ASSERT_EQ(answer.error_number, 0) << answer.error_message;
  const Envelope connected = ReadEnvelope(client.Get(Api("connected")));
  ASSERT_TRUE(connected.value && connected.value->is_bool() && connected.value->get_bool())
      << "the driver did not connect to the simulator";
}

DeviceSummary ServerTest::Describe() {
  server();
  std::promise<DeviceSummary> summary;
  apartment_.PostCall([&] { summary.set_value(device().Describe()); });
  return summary.get_future().get();
}

Envelope ReadEnvelope(const HttpReply& reply) {
  Envelope envelope;
  EXPECT_TRUE(reply.answered()) << reply.error.message();
  EXPECT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  if (reply.status != 200) return envelope;
  const boost::json::value json = reply.json();
  if (!json.is_object()) {
    ADD_FAILURE() << "not an object: " << reply.body;
    return envelope;
  }
  const boost::json::object& object = json.get_object();
  // Only a signed JSON integer passes: 0 does, 0.0 does not. The -1 keeps a missing ErrorNumber
  // from reading as success.
  const auto integer = [&](std::string_view key) -> std::int64_t {
    const auto* value = object.if_contains(key);
    if (value == nullptr || !value->is_int64()) {
      ADD_FAILURE() << key << " is missing or not an integer: " << reply.body;
      return -1;
    }
    return value->get_int64();
  };
  envelope.client_transaction_id = integer("ClientTransactionID");
  envelope.server_transaction_id = integer("ServerTransactionID");
  envelope.error_number = integer("ErrorNumber");
  if (const auto* message = object.if_contains("ErrorMessage"); message && message->is_string()) {
    envelope.error_message = std::string(message->get_string());
  } else {
    ADD_FAILURE() << "ErrorMessage is missing or not a string: " << reply.body;
  }
  // Stays empty when the reply has no Value, so tests check it before using it.
  if (const auto* value = object.if_contains("Value")) envelope.value = *value;
  return envelope;
}

SetupPageSession::SetupPageSession(AlpacaClient& client, std::size_t device_number)
    : client_(client), page_(SetupPagePath(device_number)) {
  const HttpReply page = client_.Get(page_);
  EXPECT_EQ(page.status, 200u);
  const std::string marker = "name=\"torvik-token\" content=\"";
  const std::size_t at = page.body.find(marker);
  EXPECT_NE(at, std::string::npos) << "the page has no token";
  if (at == std::string::npos) return;
  // The marker is 29 characters long: found at 100, it puts the token's start at 129, and a
  // closing quote at 161 gives 32 characters.
  const std::size_t start = at + marker.size();
  token_ = page.body.substr(start, page.body.find('"', start) - start);
  loaded_ = Action(R"("action":"load")");
  EXPECT_TRUE(loaded_.is_object());
}

// The members are JSON text without braces, pasted in after the token, so they must not be empty.
// A status other than 200 gives a null value, which callers detect with is_object.
boost::json::value SetupPageSession::Action(const std::string& members) {
  const HttpReply reply =
      client_.Send("POST", page_ + "/action", "{\"token\":\"" + token_ + "\"," + members + "}",
                   {{"Content-Type", "application/json"}});
  EXPECT_EQ(reply.status, 200u) << reply.body;
  return reply.status == 200 ? reply.json() : boost::json::value();
}

// Clicks the connect button and returns the status label's text from the reply, or an empty string
// if the reply has no such label.
std::string SetupPageSession::Check() {
  const boost::json::value state = Action(R"("action":"click","control":"btnConnect")");
  if (!state.is_object()) return {};
  const auto* controls = state.as_object().if_contains("controls");
  const auto* label = controls ? controls->as_object().if_contains("lblConnectStatus") : nullptr;
  return label ? std::string(label->at("text").as_string()) : std::string();
}

}  // namespace torvik::alpaca::testing
