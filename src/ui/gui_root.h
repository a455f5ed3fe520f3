// The process's one GUI root: the Qt application, its dark theme and tree-view style.
#pragma once

class QApplication;

namespace ferntide::ui {

// Creates the application root on the first call, with the dark appearance, the
// blue accent and the tree-view style; later calls return it and change nothing.
// Throws std::runtime_error when no desktop display can be used.
QApplication& ensure_tk_app();

// The theme's colours, shared by the dialogs that paint something of their own.
namespace theme {
inline constexpr const char* WINDOW = "#242424";
inline constexpr const char* FRAME = "#2b2b2b";
inline constexpr const char* TEXT = "#dce4ee";
inline constexpr const char* ACCENT = "#1f6aa5";
inline constexpr const char* ACCENT_HOVER = "#144870";
inline constexpr const char* BORDER = "#565b5e";
// Borders of controls and scroll handles: at least 3:1 against the window and the frames.
inline constexpr const char* CONTROL_BORDER = "#8a8f94";
// Secondary text (placeholders, "Loading…" rows, files shown but not choosable): at least
// 4.5:1 against the fields and frames.
inline constexpr const char* QUIET_TEXT = "#a0a6ab";
// The progress bar's track and fill: 3:1 or more between them. The track's edge stands 3:1 or
// more against the frame, so the bar's length shows at 0 % too.
inline constexpr const char* BAR_TRACK = "#1c1c1c";
inline constexpr const char* BAR_EDGE = "#8a8f94";
inline constexpr const char* BAR_FILL = "#3d8fd6";
}  // namespace theme

}  // namespace ferntide::ui
