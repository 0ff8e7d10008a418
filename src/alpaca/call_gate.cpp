#include "alpaca/call_gate.hpp"

#include <string>
#include <utility>

namespace torvik::alpaca {
namespace {

// The batch of the HTTP thread this code runs on, if it has one.
thread_local CallGate::ThreadBatch* t_batch = nullptr;

}  // namespace

CallGate::CallGate(platform::Apartment& apartment, std::function<void(std::string_view)> log)
    : apartment_(apartment), log_(std::move(log)) {}

void CallGate::NoteDropped(std::uint32_t id) const {
  if (log_) {
    log_("dropped call " + std::to_string(id) + ": its client hung up before it started");
  }
}

std::uint32_t CallGate::NextTransactionId() {
  // Never 0, even after wrapping.
  std::uint32_t id = next_transaction_id_.fetch_add(1);
  while (id == 0) id = next_transaction_id_.fetch_add(1);
  return id;
}

CallGate::ThreadBatch::ThreadBatch(CallGate& gate, boost::asio::io_context& io)
    : gate_(gate), io_(io), outer_(t_batch) {
  t_batch = this;
}

CallGate::ThreadBatch::~ThreadBatch() {
  t_batch = outer_;
  // Only a loop stopped with calls unsent leaves any; they still go.
  if (!jobs_.empty()) gate_.Hand(std::exchange(jobs_, {}));
}

void CallGate::BeginCall() {
  std::lock_guard lock(in_flight_mutex_);
  ++in_flight_;
}

void CallGate::EndCall() {
  std::lock_guard lock(in_flight_mutex_);
  --in_flight_;
  in_flight_done_.notify_all();
}

void CallGate::WaitForCallsInFlight() {
  std::unique_lock lock(in_flight_mutex_);
  in_flight_done_.wait(lock, [this] { return in_flight_ == 0; });
}

void CallGate::Enqueue(Queued job) {
  ThreadBatch* batch = t_batch;
  if (batch == nullptr || &batch->gate_ != this) {
    std::vector<Queued> one;
    one.push_back(std::move(job));
    Hand(std::move(one));
    return;
  }
  const bool first = batch->jobs_.empty();
  batch->jobs_.push_back(std::move(job));
  if (first) {
    boost::asio::post(batch->io_, [this, batch] { Hand(std::exchange(batch->jobs_, {})); });
  }
}

// Into the apartment's line, numbered in the order of the line: each call
// starts there in its turn, in a fiber of its own.
void CallGate::Hand(std::vector<Queued> jobs) {
  std::vector<std::pair<platform::Apartment::Callback, platform::Apartment::Abandoned>> calls;
  calls.reserve(jobs.size());
  std::lock_guard lock(line_mutex_);
  for (Queued& queued : jobs) {
    const std::uint32_t id = NextTransactionId();
    platform::Apartment::Abandoned abandoned;
    if (queued.caller) {
      abandoned = [caller = queued.caller] { return caller->HungUp(); };
    }
    calls.emplace_back([job = std::move(queued.job), id] { job(id); }, std::move(abandoned));
  }
  apartment_.PostCalls(std::move(calls));
}

}  // namespace torvik::alpaca
