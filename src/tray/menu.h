// The tray's menu texts, the tooltip's cut, the web address and the value of
// the Run registry entry for start at login.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::tray {

// Menu command ids.
inline constexpr int kCmdState = 1025;  // the state line, always greyed
inline constexpr int kCmdOpen = 1026;
inline constexpr int kCmdRestart = 1027;
inline constexpr int kCmdStartAtLogin = 1028;
inline constexpr int kCmdQuit = 1029;

inline constexpr char kOpenItem[] = "Open Orvane";
inline constexpr char kRestartItem[] = "Restart";
inline constexpr char kStartAtLoginItem[] = "Start at Login";
inline constexpr char kQuitItem[] = "Quit";

inline constexpr char kWindowClass[] = "OrvaneTrayWindow";
inline constexpr char kAppTitle[] = "Orvane";
inline constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char kRunValueName[] = "Orvane";

// The tooltip field holds 128 UTF-16 units with the terminating zero.
inline constexpr size_t kTooltipUnits = 127;

// text (UTF-8) as UTF-16, cut to its first 127 units (never half a surrogate
// pair), ready for the tooltip field.
std::u16string TooltipText(std::string_view text);

// "http://127.0.0.1:%d/".
std::string WebAddress(uint16_t port);

// The Run value for the executable: its path in double quotes, every double
// quote inside preceded by a backslash.
std::string RunValueFor(std::string_view exePath);

// True when the stored value, with surrounding white space removed, equals
// RunValueFor(exePath) without regard to letter case (ASCII letters).
bool RunValueMatches(std::string_view stored, std::string_view exePath);

}  // namespace orvane::tray
