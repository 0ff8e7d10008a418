// The driver's error numbers, the texts its descriptions are built from,
// and the source every error carries. Everything the driver reports comes
// from this one table.
#pragma once

#include <cstdint>
#include <string_view>

#include "automation/com_error.hpp"

namespace torvik::diag {

inline constexpr std::string_view ErrorSource = "ASCOM Torvik Driver";

// COM interface-specific failures: severity bit, facility 4, code 0x400 up.
inline constexpr std::int32_t ErrNotImplemented = automation::HResult(0x80040400u);
inline constexpr std::int32_t ErrInvalidValue = automation::HResult(0x80040401u);
inline constexpr std::int32_t ErrValueNotSet = automation::HResult(0x80040403u);
inline constexpr std::int32_t ErrNotConnected = automation::HResult(0x80040404u);
// A member that cannot run in the mount's present state: motion refused
// while another owner (the hand pad, a pulse, a goto) moves the mount.
inline constexpr std::int32_t ErrInvalidOperation = automation::HResult(0x8004040Bu);
inline constexpr std::int32_t ErrAstroLibrary = automation::HResult(0x80040410u);
inline constexpr std::int32_t ErrFirmwareTooOld = automation::HResult(0x80040450u);
// A motion command the controller did not carry out: an HTTP error, a page
// that is not its own, its refusal, or the request cancelled.
inline constexpr std::int32_t ErrControllerRefused = automation::HResult(0x80040460u);
// A wait for the mount that gave up, or motion refused, because the
// program is shutting down.
inline constexpr std::int32_t ErrShuttingDown = automation::HResult(0x80040461u);

// Appended to a member text such as "Property (Get) FocalLength".
inline constexpr std::string_view MsgNotImplemented = " is not implemented in this driver.";
// Appended to a member text and the rejected value.
inline constexpr std::string_view MsgInvalidValue =
    " is outside of the valid range for this Property/Method.";
inline constexpr std::string_view MsgValueNotSet = " has not been set.";
// Stands alone, leading blank and all.
inline constexpr std::string_view MsgNotConnected = " failed as the telescope is not connected.";
// Appended to a member text such as "Method FindHome".
inline constexpr std::string_view MsgShuttingDown = " was stopped: the driver is shutting down.";
// Appended to a member text such as "Method PulseGuide", then a reason below.
inline constexpr std::string_view MsgRefusedBecause = " was refused: ";
inline constexpr std::string_view ReasonHandPadMoving =
    "the hand pad is moving the mount (release it, or abort)";
inline constexpr std::string_view ReasonPulseRunning = "a guide pulse is moving the mount";
inline constexpr std::string_view ReasonGotoRunning =
    "a goto or homing run is moving the mount (wait for its end, or abort)";
inline constexpr std::string_view ReasonHandPadOtherOwner =
    "the hand pad is held by another client until it is released";
inline constexpr std::string_view ReasonHandPadNotHeld =
    "the hand pad is not moving for this client (released, aborted, or stopped by its dead-man "
    "timer)";
inline constexpr std::string_view MsgAstroLibrary = "Could not load support module ASTRO32.DLL.";
inline constexpr std::string_view MsgFirmwareTooOld =
    "Hand controller firmware is too old to work reliably with the ASCOM Torvik driver.";

// The member texts a description starts with, by error. Those of the
// not-implemented error stand with their members in the driver's table of
// what the mount can do (driver/capabilities.hpp).
namespace member_text {
// ErrInvalidValue: followed by the rejected value as text.
inline constexpr std::string_view SlewSettleTimeLet = "Property (Let) SlewSettleTime = ";
inline constexpr std::string_view TargetDeclinationLet = "Property (Let) TargetDeclination = ";
inline constexpr std::string_view TargetRightAscensionLet =
    "Property (Let) TargetRightAscension = ";
inline constexpr std::string_view TrackingRateLet = "Property (Let) TrackingRate = ";
inline constexpr std::string_view PulseGuideDirection = "Method PulseGuide Direction = ";
inline constexpr std::string_view PulseGuideDuration = "Method PulseGuide Duration = ";
inline constexpr std::string_view SiteLatitudeLet = "Property (Let) SiteLatitude = ";
inline constexpr std::string_view SiteLongitudeLet = "Property (Let) SiteLongitude = ";
inline constexpr std::string_view CanMoveAxisAxis = "Method CanMoveAxis Axis = ";
inline constexpr std::string_view HandPadPressDirection = "Method HandPadPress Direction = ";
inline constexpr std::string_view HandPadPressSpeed = "Method HandPadPress Speed = ";
inline constexpr std::string_view HandPadPressDeadMan = "Method HandPadPress DeadManMs = ";
inline constexpr std::string_view HandPadPressOwner = "Method HandPadPress Owner = ";
inline constexpr std::string_view HandPadReleaseDirection = "Method HandPadRelease Direction = ";
// ErrShuttingDown.
inline constexpr std::string_view PulseGuide = "Method PulseGuide";
inline constexpr std::string_view SlewToCoordinates = "Method SlewToCoordinates";
inline constexpr std::string_view FindHome = "Method FindHome";
// ErrInvalidOperation too.
inline constexpr std::string_view SlewToCoordinatesAsync = "Method SlewToCoordinatesAsync";
inline constexpr std::string_view SlewToTarget = "Method SlewToTarget";
inline constexpr std::string_view SlewToTargetAsync = "Method SlewToTargetAsync";
inline constexpr std::string_view SyncToCoordinates = "Method SyncToCoordinates";
inline constexpr std::string_view SyncToTarget = "Method SyncToTarget";
inline constexpr std::string_view HandPadPress = "Method HandPadPress";
inline constexpr std::string_view HandPadKeepAlive = "Method HandPadKeepAlive";
// ErrValueNotSet.
inline constexpr std::string_view TargetDeclinationGet = "Property (Let) TargetDeclination";
inline constexpr std::string_view TargetRightAscensionGet = "Property (Let) TargetRightAscension";
}  // namespace member_text

// Whole descriptions of the site writes the driver cannot carry out: the
// controller keeps the site, and only the setup page writes it there.
inline constexpr std::string_view MsgSiteLatitudeInController =
    "Property (Let) SiteLatitude is not implemented in this driver: the site lives in the hand "
    "controller and is changed on the setup page.";
inline constexpr std::string_view MsgSiteLongitudeInController =
    "Property (Let) SiteLongitude is not implemented in this driver: the site lives in the hand "
    "controller and is changed on the setup page.";

// Added to a motion command's refusal while the controller waits in INIT
// (after a reset, a site change or a power cut): every goto, sync and home
// is refused then, and "ERROR=MODE" alone does not say why or what helps.
inline constexpr std::string_view MsgControllerInInit =
    " The hand controller waits in its INIT state (as after a reset or a site change) and "
    "takes no goto, sync or home until it is started: connect again (Connected = false, then "
    "true), or send it \"start\" (CommandBlind).";

// Whole descriptions of the invalid-value refusals that keep outside text
// from changing a request.
inline constexpr std::string_view MsgCommandNotSendable =
    "Method CommandString: a command cannot contain blanks, control characters, \"#\", "
    "characters outside ASCII or a \"%\" without two hex digits.";
inline constexpr std::string_view MsgVerbNotAMethod =
    "Method CommandString: the verb is not an HTTP method.";

}  // namespace torvik::diag
