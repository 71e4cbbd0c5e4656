#pragma once

namespace rozuapp {

// The version the user sees: in the window title, the toolbar and the About
// box. The application metadata carries a version of its own.
inline constexpr char Version[] = "1.0.1";

}  // namespace rozuapp
