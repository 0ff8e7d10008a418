// Names, versions, capability flags, tracking and the unsupported members,
// reached by name as clients reach them.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "automation/collection.hpp"
#include "automation/dispatch.hpp"
#include "diag/error_constants.hpp"
#include "driver/capabilities.hpp"
#include "driver_fixture.hpp"

namespace torvik::testing {
namespace {

using DriverIdentity = DriverTest;

using automation::InvokeKind;
using automation::Variant;
using driver::Telescope;

// One property and the answer expected of it. The constructor used in a row also picks the
// Variant's type, so InterfaceVersion is expected as the string "2" and SlewSettleTime as a 16-bit
// 5; keep the type when changing a value.
struct FixedCase {
  const char* member;
  Variant value;
};

TEST_F(DriverIdentity, FixedAnswersNeedNoConnectionAndSendNothing) {
  // Set before Create, so that the driver object is built with this profile path already active.
  platform::ProfileStore::SetActivePath(dir_ / "empty.toml");
  // Create alone leaves the telescope unconnected, which is what the reads below rely on;
  // SetConnected is not called in this test.
  Telescope& t = Create();
  const FixedCase cases[] = {
      {"Name", Variant("Torvik")},
      {"Description", Variant("Torvik Mount")},
      {"DriverVersion", Variant("4.4")},
      {"InterfaceVersion", Variant("2")},
      {"EquatorialSystem", Variant("1")},
      {"AlignmentMode", Variant(std::int32_t{2})},
      {"DoesRefraction", Variant(false)},
      {"CanFindHome", Variant(true)},
      {"CanPark", Variant(false)},
      {"CanPulseGuide", Variant(true)},
      {"CanSetDeclinationRate", Variant(false)},
      {"CanSetGuideRates", Variant(true)},
      {"CanSetPark", Variant(false)},
      {"CanSetPierSide", Variant(false)},
      {"CanSetRightAscensionRate", Variant(false)},
      {"CanSetTracking", Variant(false)},
      {"CanSlew", Variant(true)},
      {"CanSlewAltAz", Variant(false)},
      {"CanSlewAltAzAsync", Variant(false)},
      {"CanSlewAsync", Variant(true)},
      {"CanSync", Variant(true)},
      {"CanSyncAltAz", Variant(false)},
      {"CanUnpark", Variant(false)},
      {"AtPark", Variant(false)},
      {"AtHome", Variant(false)},
      {"DeclinationRate", Variant(0.0)},
      {"RightAscensionRate", Variant(0.0)},
      {"SlewSettleTime", Variant(std::int16_t{5})},
      {"IsPulseGuiding", Variant("False")},
  };
  // The lookup goes by name through the dispatch layer, as a script client's would. EXPECT lets
  // the loop go on after a mismatch, so one run reports each wrong row by its member.
  for (const auto& c : cases) {
    EXPECT_EQ(automation::GetProperty(t, c.member), c.value) << c.member;
  }
  // Read straight from the C++ object, not by name. Only the two \r\n are line breaks in the text;
  // the other splits are adjacent literals that the compiler joins.
  EXPECT_EQ(t.DriverInfo(),
            "ASCOM Torvik Telescope driver 4.4.0\r\nCopyright (c) 2026 the Torvik "
            "developers\r\nDrives a German equatorial mount through its hand controller on the "
            "network.");
  // The count covers the simulator's whole journal, so zero also shows that creating the object
  // sent nothing.
  EXPECT_EQ(sim_.journal().Count(), 0u);
}

// One refused call, with its answer in both error modes: prefix opens the error description when
// errors are raised or shown, and soft_result is what the call returns when soft errors are on.
// The same member may have two rows, one for reading and one for writing.
struct UnsupportedCase {
  const char* member;
  InvokeKind kind;
  std::vector<Variant> args;
  const char* prefix;
  Variant soft_result;
};

// Runs the same calls twice on one object. With soft errors off each must throw a ComError; with
// them on each must return its soft result and leave its text in a message box.
TEST_F(DriverIdentity, UnsupportedMembersRaiseNotImplementedOrShowItWithSoftErrors) {
  // An empty Variant, the soft result of the property writes and of the methods here that give
  // nothing back. The reads give 0.0 instead, and CommandBool gives false.
  const Variant none;
  const std::vector<Variant> one_double{Variant(1.0)};
  const std::vector<Variant> two_doubles{Variant(1.0), Variant(2.0)};
  // The prefixes are spelled out because they do not follow from member and kind alone:
  // CommandBool carries "()" while the other methods do not, and a PropertyPut is called "Let" in
  // the text.
  const UnsupportedCase cases[] = {
      {"ApertureArea", InvokeKind::PropertyGet, {}, "Property (Get) ApertureArea", Variant(0.0)},
      {"ApertureArea", InvokeKind::PropertyPut, one_double, "Property (Let) ApertureArea", none},
      {"ApertureDiameter",
       InvokeKind::PropertyGet,
       {},
       "Property (Get) ApertureDiameter",
       Variant(0.0)},
      {"ApertureDiameter", InvokeKind::PropertyPut, one_double, "Property (Let) ApertureDiameter",
       none},
      {"CommandBool",
       InvokeKind::Method,
       {Variant("getstatus")},
       "Method CommandBool()",
       Variant(false)},
      {"DeclinationRate", InvokeKind::PropertyPut, one_double, "Property (Let) DeclinationRate",
       none},
      {"DoesRefraction",
       InvokeKind::PropertyPut,
       {Variant(true)},
       "Property (Let) DoesRefraction",
       none},
      {"FocalLength", InvokeKind::PropertyGet, {}, "Property (Get) FocalLength", Variant(0.0)},
      {"FocalLength", InvokeKind::PropertyPut, one_double, "Property (Let) FocalLength", none},
      {"RightAscensionRate", InvokeKind::PropertyPut, one_double,
       "Property (Let) RightAscensionRate", none},
      {"SideOfPier",
       InvokeKind::PropertyPut,
       {Variant(std::int32_t{1})},
       "Property (Let) SideOfPier",
       none},
      {"SiteElevation", InvokeKind::PropertyGet, {}, "Property (Get) SiteElevation", Variant(0.0)},
      {"SiteElevation", InvokeKind::PropertyPut, one_double, "Property (Let) SiteElevation", none},
      {"Tracking", InvokeKind::PropertyPut, {Variant(true)}, "Property (Let) Tracking", none},
      {"MoveAxis",
       InvokeKind::Method,
       {Variant(std::int32_t{0}), Variant(1.0)},
       "Method MoveAxis",
       none},
      {"Park", InvokeKind::Method, {}, "Method Park", none},
      {"SetPark", InvokeKind::Method, {}, "Method SetPark", none},
      {"SlewToAltAz", InvokeKind::Method, two_doubles, "Method SlewToAltAz", none},
      {"SlewToAltAzAsync", InvokeKind::Method, two_doubles, "Method SlewToAltAzAsync", none},
      {"SyncToAltAz", InvokeKind::Method, two_doubles, "Method SyncToAltAz", none},
      {"Unpark", InvokeKind::Method, {}, "Method Unpark", none},
  };
  Telescope& t = Create();  // not connected: the answer is the same
  for (const bool soft : {false, true}) {
    t.SetSoftErrors(soft ? 1 : 0);
    // Drops the boxes of the pass before, so that the box looked at in the soft pass was raised in
    // that pass.
    ui_.Clear();
    for (const auto& c : cases) {
      // For the first row this gives "Property (Get) ApertureArea is not implemented in this
      // driver.", used for the exception and for the message box alike.
      const std::string description = std::string(c.prefix) + " is not implemented in this driver.";
      if (!soft) {
        const auto error = ErrorOf([&] { automation::Invoke(t, c.member, c.kind, c.args); });
        // Written as a number instead of through diag::ErrNotImplemented, so a changed constant
        // fails here. As a signed 32-bit value it is 2147746816 - 4294967296 = -2147220480, the
        // number the message box shows below.
        EXPECT_EQ(error.hresult(), automation::HResult(0x80040400u)) << c.prefix;
        EXPECT_EQ(error.source(), "ASCOM Torvik Driver");
        EXPECT_EQ(error.description(), description);
      } else {
        EXPECT_EQ(automation::Invoke(t, c.member, c.kind, c.args), c.soft_result) << c.prefix;
        // ASSERT and not EXPECT, since back() on an empty list is undefined.
        ASSERT_FALSE(ui_.boxes().empty());
        // Only the newest box is compared. As no two rows share a prefix, a call that showed no
        // box would leave the text of the row before and fail here.
        EXPECT_EQ(ui_.boxes().back().text, "Error (-2147220480)" + description);
      }
    }
  }
  EXPECT_EQ(sim_.journal().Count(), 0u) << "CommandBool must send nothing";
}

using DriverCapabilities = DriverTest;

// Each row of the table of what the mount can do, as a client reaches it:
// its Can* flag answers the row, and its member raises not-implemented
// exactly when the row says it is not carried out.
struct AbilityCase {
  // The key that ties this case to its row in driver::kAbilities; name, kind and args only say how
  // to make the call.
  driver::Member member;
  const char* name;
  InvokeKind kind;
  std::vector<Variant> args;
};

// Walks the driver's table, not the cases, and checks each row from two sides: the value of its
// flag, where it has one, and whether calling its member raises not-implemented.
TEST_F(DriverCapabilities, EveryFlagAndEveryMemberAnswerTheirRow) {
  const Variant one(1.0);
  const Variant axis(std::int32_t{0});
  using M = driver::Member;
  // A new row in driver::kAbilities needs a case here with arguments of the right number and type.
  // GuideRatesLet is tried through GuideRateRightAscension only; writing GuideRateDeclination is
  // not tried in this test.
  const std::vector<AbilityCase> cases{
      {M::FindHome, "FindHome", InvokeKind::Method, {}},
      {M::Park, "Park", InvokeKind::Method, {}},
      {M::PulseGuide, "PulseGuide", InvokeKind::Method, {axis, Variant(std::int32_t{10})}},
      {M::DeclinationRateLet, "DeclinationRate", InvokeKind::PropertyPut, {one}},
      {M::GuideRatesLet, "GuideRateRightAscension", InvokeKind::PropertyPut, {Variant(0.002)}},
      {M::SetPark, "SetPark", InvokeKind::Method, {}},
      {M::SideOfPierLet, "SideOfPier", InvokeKind::PropertyPut, {axis}},
      {M::RightAscensionRateLet, "RightAscensionRate", InvokeKind::PropertyPut, {one}},
      {M::TrackingLet, "Tracking", InvokeKind::PropertyPut, {Variant(true)}},
      {M::SlewToCoordinates, "SlewToCoordinates", InvokeKind::Method, {one, one}},
      {M::SlewToAltAz, "SlewToAltAz", InvokeKind::Method, {one, one}},
      {M::SlewToAltAzAsync, "SlewToAltAzAsync", InvokeKind::Method, {one, one}},
      {M::SlewToCoordinatesAsync, "SlewToCoordinatesAsync", InvokeKind::Method, {one, one}},
      {M::SyncToCoordinates, "SyncToCoordinates", InvokeKind::Method, {one, one}},
      {M::SyncToAltAz, "SyncToAltAz", InvokeKind::Method, {one, one}},
      {M::Unpark, "Unpark", InvokeKind::Method, {}},
      {M::MoveAxis, "MoveAxis", InvokeKind::Method, {axis, one}},
      {M::ApertureAreaGet, "ApertureArea", InvokeKind::PropertyGet, {}},
      {M::ApertureAreaLet, "ApertureArea", InvokeKind::PropertyPut, {one}},
      {M::ApertureDiameterGet, "ApertureDiameter", InvokeKind::PropertyGet, {}},
      {M::ApertureDiameterLet, "ApertureDiameter", InvokeKind::PropertyPut, {one}},
      {M::CommandBool, "CommandBool", InvokeKind::Method, {Variant("getstatus")}},
      {M::DoesRefractionLet, "DoesRefraction", InvokeKind::PropertyPut, {Variant(true)}},
      {M::FocalLengthGet, "FocalLength", InvokeKind::PropertyGet, {}},
      {M::FocalLengthLet, "FocalLength", InvokeKind::PropertyPut, {one}},
      {M::SiteElevationGet, "SiteElevation", InvokeKind::PropertyGet, {}},
      {M::SiteElevationLet, "SiteElevation", InvokeKind::PropertyPut, {one}},
  };
  // Not connected: a member that is carried out stops at the connection
  // check (or goes through), and only one that is not says not-implemented.
  Telescope& t = Create();
  // The search below finds a row without its case, but not a case without its row; the equal sizes
  // cover that, as long as no member is listed twice.
  ASSERT_EQ(cases.size(), driver::kAbilities.size())
      << "a row without its case, or a case too many";
  for (const driver::MemberAbility& row : driver::kAbilities) {
    const auto found = std::find_if(cases.begin(), cases.end(),
                                    [&](const AbilityCase& c) { return c.member == row.member; });
    // Must stop the test here, because found is dereferenced from the next line on.
    ASSERT_NE(found, cases.end()) << static_cast<int>(row.member);
    SCOPED_TRACE(std::string(found->name) + " " + std::string(row.capability));
    // Rows with an empty capability, a member without a Can* flag, have nothing to read.
    // CanMoveAxis takes an axis and so is called as a method below, not read as a property.
    if (!row.capability.empty() && row.capability != "CanMoveAxis") {
      EXPECT_EQ(automation::GetProperty(t, std::string(row.capability)), Variant(row.implemented));
    }
    if (row.capability == "CanMoveAxis") {
      // One row speaks for the three axes, so each of them must give the same answer.
      for (std::int32_t each : {0, 1, 2}) {
        EXPECT_EQ(automation::CallMethod(t, "CanMoveAxis", {Variant(each)}),
                  Variant(row.implemented));
      }
    }
    // Stays empty when the call goes through, which is a valid outcome for a member that is
    // carried out.
    std::optional<automation::ComError> error;
    try {
      automation::Invoke(t, found->name, found->kind, found->args);
    } catch (const automation::ComError& e) {
      error = e;
    }
    if (row.implemented) {
      // Any other error passes, such as the one for not being connected. Reading error in the
      // message is sound: it is evaluated only on failure, and the check can fail only when an
      // error was caught.
      EXPECT_TRUE(!error || error->hresult() != diag::ErrNotImplemented) << error->description();
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->hresult(), diag::ErrNotImplemented);
      // The expected text comes from the row itself, so this ties the raised description to the
      // table, while the test of the unsupported members above holds the literal wording.
      EXPECT_EQ(error->description(),
                std::string(row.not_implemented_text) + std::string(diag::MsgNotImplemented));
    }
  }
}

// Every Can* of the member table has its row, so no flag answers from
// anywhere else.
TEST_F(DriverCapabilities, EveryCanMemberOfTheInterfaceHasOneRow) {
  std::set<std::string> flags;
  for (const automation::MemberInfo& member : Telescope::Members().members()) {
    // Goes by the prefix alone, so any new interface member whose name starts with "Can" needs a
    // row in driver::kAbilities.
    if (member.name.starts_with("Can")) flags.insert(member.name);
  }
  std::set<std::string> rows;
  for (const driver::MemberAbility& row : driver::kAbilities) {
    if (row.capability.empty()) continue;
    // insert reports false in second when the name is already there, so a flag claimed by two rows
    // fails here; the set comparison below would not notice it.
    EXPECT_TRUE(rows.insert(std::string(row.capability)).second) << row.capability;
  }
  EXPECT_EQ(rows, flags);
  // The comparison above would still hold if a flag vanished from the interface and the table
  // together; the fixed number catches that.
  EXPECT_EQ(flags.size(), 17u) << "sixteen flags and CanMoveAxis";
}

// The order matters: the writes and the refused reads are checked before SetConnected, the
// successful reads after it. Writing the rate needs no connection, since 0 is accepted and 1 is
// refused for its value, whereas reading Tracking or TrackingRate does need one.
TEST_F(DriverIdentity, TrackingIsAlwaysOnAtTheSiderealRate) {
  Telescope& t = Create();
  EXPECT_NO_THROW(automation::PutProperty(t, "TrackingRate", Variant(std::int32_t{0})));
  const auto lunar =
      ErrorOf([&] { automation::PutProperty(t, "TrackingRate", Variant(std::int32_t{1})); });
  EXPECT_EQ(lunar.hresult(), diag::ErrInvalidValue);
  EXPECT_EQ(
      lunar.description(),
      "Property (Let) TrackingRate = 1 is outside of the valid range for this Property/Method.");
  EXPECT_EQ(ErrorOf([&] { t.GetTracking(); }).hresult(), diag::ErrNotConnected);
  EXPECT_EQ(ErrorOf([&] { t.GetTrackingRate(); }).hresult(), diag::ErrNotConnected);

  const Variant rates = automation::GetProperty(t, "TrackingRates");
  EXPECT_EQ(rates, automation::GetProperty(t, "TrackingRates")) << "the same object each time";
  // The cast gives null if the object is of another type, hence the ASSERT before it is used.
  auto collection = std::dynamic_pointer_cast<automation::Collection>(rates.ToObject());
  ASSERT_NE(collection, nullptr);
  EXPECT_EQ(collection->Count(), 1);
  // Items are counted from 1: the key 1 gives the first and only rate, whose value is 0.
  EXPECT_EQ(collection->Item(Variant(std::int32_t{1})), Variant(std::int32_t{0}));
  // Iteration is checked apart from Count and Item, as a client's for-each loop uses neither; the
  // counter shows that the loop ran exactly once.
  int items = 0;
  for (const auto& item : *collection) {
    EXPECT_EQ(item, Variant(std::int32_t{0}));
    ++items;
  }
  EXPECT_EQ(items, 1);

  // A null object reference is expected, and again after connecting at the end of the test, so the
  // answer does not depend on the connection.
  EXPECT_EQ(automation::CallMethod(t, "AxisRates", {}), Variant::NullObject());
  for (std::int32_t axis : {0, 1, 2}) {
    EXPECT_EQ(automation::CallMethod(t, "CanMoveAxis", {Variant(axis)}), Variant(false));
  }
  t.SetConnected(true);
  EXPECT_TRUE(t.GetTracking());
  EXPECT_EQ(t.GetTrackingRate(), driver::DriveRates::driveSidereal);
  EXPECT_EQ(automation::CallMethod(t, "AxisRates", {}), Variant::NullObject());
}

// An axis that does not exist answered false, as if it were a real one.
TEST_F(DriverIdentity, CanMoveAxisOfAnAxisThatDoesNotExistIsAnInvalidValue) {
  Telescope& t = Create();
  // -1 and 3 lie just outside the valid axes 0 to 2, and 9 lies further out.
  for (std::int32_t axis : {-1, 3, 9}) {
    SCOPED_TRACE(axis);
    const auto error = ErrorOf([&] { automation::CallMethod(t, "CanMoveAxis", {Variant(axis)}); });
    EXPECT_EQ(error.hresult(), diag::ErrInvalidValue);
    EXPECT_EQ(error.description(), "Method CanMoveAxis Axis = " + std::to_string(axis) +
                                       " is outside of the valid range for this Property/Method.");
  }
  // From here on the refusal no longer throws: the call returns false, the same value the valid
  // axes give, so the return value alone does not tell the two apart.
  t.SetSoftErrors(1);
  EXPECT_EQ(automation::CallMethod(t, "CanMoveAxis", {Variant(std::int32_t{9})}), Variant(false));
}

// Looks the names up in the type information without calling anything, so no connection is needed
// and nothing moves.
TEST_F(DriverIdentity, EveryInterfaceMemberIsReachableByName) {
  Telescope& t = Create();
  // Written out by hand, not taken from Telescope::Members(), so that a member removed or renamed
  // there fails here. A member added there goes unnoticed until its name is added to this list.
  const char* members[] = {
      "AbortSlew",
      "AlignmentMode",
      "Altitude",
      "ApertureArea",
      "ApertureDiameter",
      "AtHome",
      "AtPark",
      "AxisRates",
      "Azimuth",
      "CanFindHome",
      "CanMoveAxis",
      "CanPark",
      "CanPulseGuide",
      "CanSetDeclinationRate",
      "CanSetGuideRates",
      "CanSetPark",
      "CanSetPierSide",
      "CanSetRightAscensionRate",
      "CanSetTracking",
      "CanSlew",
      "CanSlewAltAz",
      "CanSlewAltAzAsync",
      "CanSlewAsync",
      "CanSync",
      "CanSyncAltAz",
      "CanUnpark",
      "CommandBlind",
      "CommandBool",
      "CommandString",
      "Connected",
      "Declination",
      "DeclinationRate",
      "Description",
      "DestinationSideOfPier",
      "DoesRefraction",
      "DriverInfo",
      "DriverVersion",
      "EquatorialSystem",
      "FindHome",
      "FocalLength",
      "GuideRateDeclination",
      "GuideRateRightAscension",
      "InterfaceVersion",
      "IsPulseGuiding",
      "MoveAxis",
      "Name",
      "Park",
      "PulseGuide",
      "RightAscension",
      "RightAscensionRate",
      "SetPark",
      "SideOfPier",
      "SiderealTime",
      "SiteElevation",
      "SiteLatitude",
      "SiteLongitude",
      "Slewing",
      "SlewSettleTime",
      "SlewToAltAz",
      "SlewToAltAzAsync",
      "SlewToCoordinates",
      "SlewToCoordinatesAsync",
      "SlewToTarget",
      "SlewToTargetAsync",
      "SyncToAltAz",
      "SyncToCoordinates",
      "SyncToTarget",
      "TargetDeclination",
      "TargetRightAscension",
      "Tracking",
      "TrackingRate",
      "TrackingRates",
      "UTCDate",
      "Unpark",
      "PollPlace",
      "IPAddress",
      "PollingInterval",
  };
  for (const char* member : members) {
    EXPECT_TRUE(automation::FindMember(t.GetTypeInfo(), member).has_value()) << member;
  }
}

}  // namespace
}  // namespace torvik::testing
