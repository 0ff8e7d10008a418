// CreateObject by ProgID. Classes register a factory under their ProgID at
// start-up; clients that only know the name (scripts, the command line, the
// HTTP front end) create them through here.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "automation/dispatch.hpp"

namespace torvik::automation {

class ClassRegistry {
 public:
  using Factory = std::function<ObjectPtr()>;

  // The process-wide registry that CreateObject uses. Separate instances are
  // for tests.
  static ClassRegistry& Instance();

  // ProgIDs are matched without regard to case; registering one again
  // replaces the factory (and the spelling ProgIds() reports).
  void Register(std::string progid, Factory factory);
  bool Unregister(std::string_view progid);
  // Unknown ProgIDs, and factories that return no object, are error 429.
  // Whatever a factory throws passes through unchanged.
  ObjectPtr Create(std::string_view progid) const;
  // As registered, in case-insensitive order.
  std::vector<std::string> ProgIds() const;

 private:
  struct Entry {
    std::string progid;
    Factory factory;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // by lower-cased ProgID
};

ObjectPtr CreateObject(std::string_view progid);

}  // namespace torvik::automation
