// What the mount can and cannot do, one row per member: the Can* flag a
// client asks before it calls the member (none for the members the
// interface gives no flag), whether this driver carries the member out,
// and, when it does not, the member text its not-implemented error starts
// with. The Can* answers and the not-implemented errors both read the row,
// so a flag cannot say yes to a member that refuses, nor no to one that
// works.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace torvik::driver {

// The members a row speaks for; a flag that covers several members (CanSlew
// for SlewToCoordinates and SlewToTarget) has the row of the first.
enum class Member {
  FindHome,
  Park,
  PulseGuide,
  DeclinationRateLet,
  GuideRatesLet,
  SetPark,
  SideOfPierLet,
  RightAscensionRateLet,
  TrackingLet,
  SlewToCoordinates,
  SlewToAltAz,
  SlewToAltAzAsync,
  SlewToCoordinatesAsync,
  SyncToCoordinates,
  SyncToAltAz,
  Unpark,
  // One row for every axis: no axis moves, and MoveAxis has one text.
  MoveAxis,
  ApertureAreaGet,
  ApertureAreaLet,
  ApertureDiameterGet,
  ApertureDiameterLet,
  CommandBool,
  DoesRefractionLet,
  FocalLengthGet,
  FocalLengthLet,
  SiteElevationGet,
  SiteElevationLet,
};

struct MemberAbility {
  Member member;
  std::string_view capability;  // the Can* member that answers for it; empty: none
  bool implemented;
  std::string_view not_implemented_text;  // empty for a member that is implemented
};

inline constexpr std::array kAbilities{
    MemberAbility{Member::FindHome, "CanFindHome", true, ""},
    MemberAbility{Member::Park, "CanPark", false, "Method Park"},
    MemberAbility{Member::PulseGuide, "CanPulseGuide", true, ""},
    MemberAbility{Member::DeclinationRateLet, "CanSetDeclinationRate", false,
                  "Property (Let) DeclinationRate"},
    MemberAbility{Member::GuideRatesLet, "CanSetGuideRates", true, ""},
    MemberAbility{Member::SetPark, "CanSetPark", false, "Method SetPark"},
    MemberAbility{Member::SideOfPierLet, "CanSetPierSide", false, "Property (Let) SideOfPier"},
    MemberAbility{Member::RightAscensionRateLet, "CanSetRightAscensionRate", false,
                  "Property (Let) RightAscensionRate"},
    // Tracking is always on at the sidereal rate: it reads true, and cannot be
    // turned off.
    MemberAbility{Member::TrackingLet, "CanSetTracking", false, "Property (Let) Tracking"},
    MemberAbility{Member::SlewToCoordinates, "CanSlew", true, ""},
    MemberAbility{Member::SlewToAltAz, "CanSlewAltAz", false, "Method SlewToAltAz"},
    MemberAbility{Member::SlewToAltAzAsync, "CanSlewAltAzAsync", false, "Method SlewToAltAzAsync"},
    MemberAbility{Member::SlewToCoordinatesAsync, "CanSlewAsync", true, ""},
    MemberAbility{Member::SyncToCoordinates, "CanSync", true, ""},
    MemberAbility{Member::SyncToAltAz, "CanSyncAltAz", false, "Method SyncToAltAz"},
    MemberAbility{Member::Unpark, "CanUnpark", false, "Method Unpark"},
    MemberAbility{Member::MoveAxis, "CanMoveAxis", false, "Method MoveAxis"},
    MemberAbility{Member::ApertureAreaGet, "", false, "Property (Get) ApertureArea"},
    MemberAbility{Member::ApertureAreaLet, "", false, "Property (Let) ApertureArea"},
    MemberAbility{Member::ApertureDiameterGet, "", false, "Property (Get) ApertureDiameter"},
    MemberAbility{Member::ApertureDiameterLet, "", false, "Property (Let) ApertureDiameter"},
    MemberAbility{Member::CommandBool, "", false, "Method CommandBool()"},
    MemberAbility{Member::DoesRefractionLet, "", false, "Property (Let) DoesRefraction"},
    MemberAbility{Member::FocalLengthGet, "", false, "Property (Get) FocalLength"},
    MemberAbility{Member::FocalLengthLet, "", false, "Property (Let) FocalLength"},
    MemberAbility{Member::SiteElevationGet, "", false, "Property (Get) SiteElevation"},
    MemberAbility{Member::SiteElevationLet, "", false, "Property (Let) SiteElevation"},
};

constexpr const MemberAbility& AbilityOf(Member member) {
  return kAbilities[static_cast<std::size_t>(member)];
}

constexpr bool Can(Member member) {
  return AbilityOf(member).implemented;
}

// The rows stand in the order of their members, and a member has a text
// exactly when it is not carried out.
constexpr bool AbilitiesWellFormed() {
  for (std::size_t i = 0; i < kAbilities.size(); ++i) {
    const MemberAbility& row = kAbilities[i];
    if (static_cast<std::size_t>(row.member) != i) return false;
    if (row.implemented != row.not_implemented_text.empty()) return false;
  }
  return kAbilities.size() == static_cast<std::size_t>(Member::SiteElevationLet) + 1;
}
static_assert(AbilitiesWellFormed());

}  // namespace torvik::driver
