/*
 * Carries a late-bound call, by member name or by id, to the C++ member behind it. TypeInfoBuilder
 * collects a class's members; Build checks them, counts the required parameters and fills a hash
 * table for the names. Invoke then gets the object's TypeInfo, looks the member up and leaves the
 * rest to InvokeMember, which picks the accessor, checks the argument count and makes the call. An
 * id is the member's position in order of declaration.
 */
#include "automation/dispatch.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "automation/text.hpp"

namespace torvik::automation {
namespace {

using text_words::FoldCase;
using text_words::WordAt;

// Names that differ only in case must hash alike, because Find compares hashes before names. Build
// and Find must both use this function. It starts from the length and mixes in eight bytes per
// step.
std::uint32_t HashIgnoreCase(std::string_view name) {
  constexpr std::uint64_t kMultiplier = 0x9E37'79B9'7F4A'7C15u;
  std::uint64_t hash = name.size() * kMultiplier;
  for (std::size_t i = 0; i < name.size(); i += 8) {
    hash = std::rotl((hash ^ FoldCase(WordAt(name, i))) * kMultiplier, 29);
  }
  return static_cast<std::uint32_t>((hash ^ (hash >> 32)) * kMultiplier >> 32);
}

ComError DispatchError(std::int32_t hresult, std::string description) {
  return ComError(hresult, std::string(kErrorSource), std::move(description));
}

std::string Qualified(const TypeInfo& info, const MemberInfo& member) {
  return info.name() + "." + member.name;
}

// Reads and calls fall back on each other, but an assignment needs a putter. The throw after the
// switch is for a read or call that finds neither getter nor method.
const Accessor& SelectAccessor(const TypeInfo& info, const MemberInfo& member, InvokeKind kind) {
  switch (kind) {
    case InvokeKind::PropertyGet:
      if (member.getter) return *member.getter;
      if (member.method) return *member.method;  // x = obj.Method(a)
      break;
    case InvokeKind::Method:
      if (member.method) return *member.method;
      if (member.getter) return *member.getter;  // obj.Property used as a call
      break;
    case InvokeKind::PropertyPut:
      if (member.putter) return *member.putter;
      if (member.method) {
        throw DispatchError(kDispMemberNotFound,
                            Qualified(info, member) + " is a method and cannot be assigned");
      }
      throw DispatchError(kDispMemberNotFound,
                          "Property " + Qualified(info, member) + " is read-only");
  }
  throw DispatchError(kDispMemberNotFound,
                      "Property " + Qualified(info, member) + " is write-only");
}

std::string CountText(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " argument" : " arguments");
}

// With 1 of 3 parameters required and 4 arguments given, the text reads "takes 1 to 3 arguments, 4
// given". For a putter the assigned value counts as an argument.
void CheckCount(const TypeInfo& info, const MemberInfo& member, const Accessor& accessor,
                std::size_t given) {
  if (given >= accessor.required && given <= accessor.params.size()) return;
  std::string expected =
      accessor.required == accessor.params.size()
          ? CountText(accessor.params.size())
          : std::to_string(accessor.required) + " to " + CountText(accessor.params.size());
  throw DispatchError(kDispBadParamCount, Qualified(info, member) + " takes " + expected + ", " +
                                              std::to_string(given) + " given");
}

Variant InvokeMember(Object& object, const TypeInfo& info, const MemberInfo& member,
                     InvokeKind kind, std::span<const Variant> args) {
  const Accessor& accessor = SelectAccessor(info, member, kind);
  CheckCount(info, member, accessor, args.size());
  try {
    return accessor.call(object, args, accessor.params);
  } catch (const detail::ArgumentError& error) {
    // Whatever is not an overflow is reported as a type mismatch. The index counts from 0 and the
    // message from 1, so index 0 in Enumerator.Skip reads "argument 1 (Count) of Enumerator.Skip".
    // Errors of other types pass through unchanged.
    const bool overflow = error.hresult == kRtOverflow;
    throw DispatchError(overflow ? kDispOverflow : kDispTypeMismatch,
                        std::string(overflow ? "Overflow" : "Type mismatch") + " in argument " +
                            std::to_string(error.index + 1) + " (" +
                            accessor.params[error.index].name + ") of " + Qualified(info, member));
  }
}

}  // namespace

const MemberInfo* TypeInfo::Member(DispId id) const {
  const auto index = static_cast<std::int32_t>(id);
  if (index < 0 || static_cast<std::size_t>(index) >= members_.size()) return nullptr;
  return &members_[static_cast<std::size_t>(index)];
}

// Linear probing: starts at the hash's slot and steps on, wrapping at the end, until it meets the
// name or an empty slot. Build guarantees an empty slot, without which a miss would loop forever,
// and a power-of-two size, which the mask needs.
std::optional<DispId> TypeInfo::Find(std::string_view name) const {
  const std::uint32_t hash = HashIgnoreCase(name);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.index < 0) return std::nullopt;
    if (slot.hash == hash &&
        EqualsIgnoreCase(members_[static_cast<std::size_t>(slot.index)].name, name)) {
      return DispId{slot.index};
    }
  }
}

TypeInfoBuilder::TypeInfoBuilder(std::string class_name) {
  info_.name_ = std::move(class_name);
}

// Finds or makes the entry, so a getter and putter whose names differ only in case share one
// member and one id, under the first spelling. The reference holds only until another entry is
// added, which may move the vector.
MemberInfo& TypeInfoBuilder::Entry(std::string_view member) {
  if (member.empty()) throw std::logic_error(info_.name_ + ": a member needs a name");
  for (MemberInfo& existing : info_.members_) {
    if (EqualsIgnoreCase(existing.name, member)) return existing;
  }
  info_.members_.push_back(MemberInfo{std::string(member), {}, {}, {}});
  return info_.members_.back();
}

void TypeInfoBuilder::AddGetter(std::string_view member, Accessor accessor) {
  MemberInfo& entry = Entry(member);
  // A putter may already be there, since the halves of a property can be declared in either order.
  if (entry.getter || entry.method) {
    throw std::logic_error(info_.name_ + "." + entry.name + " is declared twice");
  }
  entry.getter = std::move(accessor);
}

void TypeInfoBuilder::MarkFixed(std::string_view member) {
  Entry(member).fixed = true;
}

void TypeInfoBuilder::AddPutter(std::string_view member, Accessor accessor) {
  MemberInfo& entry = Entry(member);
  if (entry.putter || entry.method) {
    throw std::logic_error(info_.name_ + "." + entry.name + " is declared twice");
  }
  // The value always comes last, so index parameters cannot be left out
  // without the value sliding into their place.
  if (std::any_of(accessor.params.begin(), accessor.params.end(),
                  [](const ParamInfo& p) { return p.optional(); })) {
    throw std::logic_error(info_.name_ + "." + entry.name +
                           ": a property putter cannot have optional parameters");
  }
  entry.putter = std::move(accessor);
}

void TypeInfoBuilder::AddMethod(std::string_view member, Accessor accessor) {
  MemberInfo& entry = Entry(member);
  if (entry.IsProperty() || entry.method) {
    throw std::logic_error(info_.name_ + "." + entry.name + " is declared twice");
  }
  entry.method = std::move(accessor);
}

TypeInfo TypeInfoBuilder::Build() {
  for (MemberInfo& member : info_.members_) {
    for (std::optional<Accessor>* accessor : {&member.getter, &member.putter, &member.method}) {
      if (!*accessor) continue;
      auto& params = (*accessor)->params;
      // Everything before the first optional parameter is required: Collection.Add has Item and an
      // optional Key, so it takes 1 to 2 arguments. With no optional parameter this is the end,
      // and all are required.
      const auto first_optional = std::find_if(params.begin(), params.end(),
                                               [](const ParamInfo& p) { return p.optional(); });
      if (std::any_of(first_optional, params.end(),
                      [](const ParamInfo& p) { return !p.optional(); })) {
        throw std::logic_error(info_.name_ + "." + member.name +
                               ": a required parameter follows an optional one");
      }
      (*accessor)->required = static_cast<std::size_t>(first_optional - params.begin());
    }
    // A putter takes the getter's index parameters plus the value, so 1 goes with 2. Only here are
    // both sure to have been declared.
    if (member.getter && member.putter &&
        member.getter->params.size() + 1 != member.putter->params.size()) {
      throw std::logic_error(info_.name_ + "." + member.name +
                             ": the getter and the putter disagree on the index parameters");
    }
  }

  // Half full at most, so that misses end at an empty slot quickly.
  const std::size_t size = std::bit_ceil(std::max<std::size_t>(2, info_.members_.size() * 2));
  info_.slots_.assign(size, TypeInfo::Slot{});
  for (std::size_t index = 0; index < info_.members_.size(); ++index) {
    const std::uint32_t hash = HashIgnoreCase(info_.members_[index].name);
    std::size_t i = hash & (size - 1);
    while (info_.slots_[i].index >= 0) i = (i + 1) & (size - 1);
    info_.slots_[i] = TypeInfo::Slot{hash, static_cast<std::int32_t>(index)};
  }
  // The TypeInfo is moved out of the builder, so Build can be used once.
  return std::move(info_);
}

// A caller that keeps the id can pass it to the Invoke below and save the name lookup.
std::optional<DispId> FindMember(const TypeInfo& info, std::string_view name) {
  return info.Find(name);
}

Variant Invoke(Object& object, DispId id, InvokeKind kind, std::span<const Variant> args) {
  const TypeInfo& info = object.GetTypeInfo();
  const MemberInfo* member = info.Member(id);
  if (!member) {
    throw DispatchError(kDispMemberNotFound, info.name() + " has no member with id " +
                                                 std::to_string(static_cast<std::int32_t>(id)));
  }
  return InvokeMember(object, info, *member, kind, args);
}

Variant Invoke(Object& object, std::string_view name, InvokeKind kind,
               std::span<const Variant> args) {
  const TypeInfo& info = object.GetTypeInfo();
  const std::optional<DispId> id = info.Find(name);
  if (!id) {
    throw DispatchError(kDispUnknownName,
                        "Unknown name: " + info.name() + " has no member " + std::string(name));
  }
  // Find returns only positions of existing members, so Member cannot give nullptr here.
  return InvokeMember(object, info, *info.Member(*id), kind, args);
}

}  // namespace torvik::automation
