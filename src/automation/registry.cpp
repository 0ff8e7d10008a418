/*
 * Maps class names to factories and creates objects from them by name. Registration, removal and
 * creation lower-case the name first, so all three reach the same map entry whatever the spelling,
 * and one mutex guards the map. CreateObject goes through the process-wide instance, so a name has
 * to be registered there before it can be created.
 */
#include "automation/registry.hpp"

#include <algorithm>

namespace torvik::automation {
namespace {

// Changes A to Z only and ignores the locale, so keys compare equal on every machine; other bytes
// stay as they are.
std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return lower;
}

}  // namespace

ClassRegistry& ClassRegistry::Instance() {
  static ClassRegistry registry;
  return registry;
}

void ClassRegistry::Register(std::string progid, Factory factory) {
  std::string key = LowerAscii(progid);
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(key), Entry{std::move(progid), std::move(factory)});
}

bool ClassRegistry::Unregister(std::string_view progid) {
  const std::string key = LowerAscii(progid);
  std::lock_guard lock(mutex_);
  return entries_.erase(key) > 0;
}

ObjectPtr ClassRegistry::Create(std::string_view progid) const {
  // A copy, so the factory survives if another thread unregisters or replaces the entry once the
  // lock is released.
  Factory factory;
  {
    const std::string key = LowerAscii(progid);
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found != entries_.end()) factory = found->second.factory;
  }
  // Called outside the lock: a factory may well create other objects.
  ObjectPtr object = factory ? factory() : nullptr;
  if (!object) {
    throw RuntimeError(429, "ActiveX component can't create object: " + std::string(progid));
  }
  return object;
}

std::vector<std::string> ClassRegistry::ProgIds() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> progids;
  progids.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) progids.push_back(entry.progid);
  return progids;
}

ObjectPtr CreateObject(std::string_view progid) {
  return ClassRegistry::Instance().Create(progid);
}

}  // namespace torvik::automation
