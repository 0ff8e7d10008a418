// The Visual Basic Collection: an ordered list of Variants numbered from 1,
// some of them with a key. The driver hands these out (supported actions,
// axis rates), so it behaves, and fails, the way script clients expect.
// Not thread-safe: like every driver object it is used on its apartment only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/dispatch.hpp"
#include "automation/variant.hpp"

namespace torvik::automation {

// IEnumVARIANT for late binding: For Each walks one of these. It walks a
// copy taken when it was made, so changing the collection during the loop
// neither skips nor repeats items.
class Enumerator : public Object {
 public:
  explicit Enumerator(std::vector<Variant> items) : items_(std::move(items)) {}

  std::optional<Variant> Next();
  void Reset() { position_ = 0; }
  // False when fewer than `count` items were left (the rest are skipped).
  bool Skip(std::int32_t count);

  const TypeInfo& GetTypeInfo() const override;

 private:
  // What a script sees as Next: the item, or Empty after the last one.
  Variant NextOrEmpty();

  std::vector<Variant> items_;
  std::size_t position_ = 0;
};

class Collection : public Object {
 public:
  using const_iterator = std::vector<Variant>::const_iterator;

  // Keys are compared without regard to case; a key already in use is
  // run-time error 457.
  void Add(Variant item, std::optional<std::string> key = std::nullopt);
  std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }
  // By position from 1 when `index` is a number, by key when it is a string.
  // A position out of range is error 9, an unknown key error 5.
  const Variant& Item(const Variant& index) const;
  void Remove(const Variant& index);

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  std::shared_ptr<Enumerator> NewEnum() const;

  const TypeInfo& GetTypeInfo() const override;

 private:
  std::size_t Position(const Variant& index) const;

  std::vector<Variant> items_;
  std::vector<std::optional<std::string>> keys_;  // parallel to items_
};

}  // namespace torvik::automation
