/*
 * Implements the script-visible list and the iterator over it. Collection keeps items and their
 * optional keys in two vectors that must stay the same length; Position turns a script's index
 * into an offset for both Item and Remove. NewEnum hands an Enumerator its own copy of the items.
 */
#include "automation/collection.hpp"

#include <algorithm>
#include <string_view>

#include "automation/text.hpp"

namespace torvik::automation {

std::optional<Variant> Enumerator::Next() {
  if (position_ >= items_.size()) return std::nullopt;
  return items_[position_++];
}

bool Enumerator::Skip(std::int32_t count) {
  if (count < 0) throw RuntimeError(5);
  // position_ never passes the end, so this cannot wrap. With 3 items left, a count of 3 returns
  // true and 5 moves to the end and returns false.
  const std::size_t left = items_.size() - position_;
  const auto wanted = static_cast<std::size_t>(count);
  position_ += std::min(wanted, left);
  return wanted <= left;
}

Variant Enumerator::NextOrEmpty() {
  return Next().value_or(Variant());
}

const TypeInfo& Enumerator::GetTypeInfo() const {
  static const TypeInfo info = ClassInfo<Enumerator>("Enumerator")
                                   .Method("Next", &Enumerator::NextOrEmpty)
                                   .Method("Reset", &Enumerator::Reset)
                                   .Method("Skip", &Enumerator::Skip, {"Count"})
                                   .Build();
  return info;
}

void Collection::Add(Variant item, std::optional<std::string> key) {
  // Items without a key never clash. The check comes before both push_backs, so a refused key
  // leaves the collection unchanged.
  if (key && std::any_of(keys_.begin(), keys_.end(), [&](const std::optional<std::string>& k) {
        return k && EqualsIgnoreCase(*k, *key);
      })) {
    throw RuntimeError(457);
  }
  items_.push_back(std::move(item));
  keys_.push_back(std::move(key));
}

std::size_t Collection::Position(const Variant& index) const {
  // A string is always taken as a key, even one like "2"; it is never tried as a position.
  if (const auto* key = index.Get<std::string>()) {
    const auto found = std::find_if(
        keys_.begin(), keys_.end(),
        [&](const std::optional<std::string>& k) { return k && EqualsIgnoreCase(*k, *key); });
    if (found == keys_.end()) throw RuntimeError(5);
    return static_cast<std::size_t>(found - keys_.begin());
  }
  std::int32_t number = 0;
  try {
    number = index.ToInt32();
  } catch (const ComError& error) {
    // A number too large for a Long is still just a position past the end.
    if (error.hresult() != kRtOverflow) throw;
    throw RuntimeError(9);
  }
  if (number < 1 || number > Count()) throw RuntimeError(9);
  return static_cast<std::size_t>(number - 1);
}

const Variant& Collection::Item(const Variant& index) const {
  return items_[Position(index)];
}

void Collection::Remove(const Variant& index) {
  // Position throws before anything is erased, so a bad index changes nothing. Both vectors must
  // lose the same element, or later keys would name the wrong items. Items behind it move down by
  // one.
  const auto position = static_cast<std::ptrdiff_t>(Position(index));
  items_.erase(items_.begin() + position);
  keys_.erase(keys_.begin() + position);
}

std::shared_ptr<Enumerator> Collection::NewEnum() const {
  return std::make_shared<Enumerator>(items_);
}

const TypeInfo& Collection::GetTypeInfo() const {
  static const TypeInfo info = ClassInfo<Collection>("Collection")
                                   .Get("Count", &Collection::Count)
                                   .Method("Item", &Collection::Item, {"Index"})
                                   .Method("Add", &Collection::Add, {"Item", Optional("Key", {})})
                                   .Method("Remove", &Collection::Remove, {"Index"})
                                   .Get("_NewEnum", &Collection::NewEnum)
                                   .Build();
  return info;
}

}  // namespace torvik::automation
