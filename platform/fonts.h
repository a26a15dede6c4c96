#pragma once
#include <QFont>

namespace platform {

// Makes "Tahoma" available: Wine's metric-compatible Tahoma when it is installed (it covers
// Persian), otherwise fontconfig's fallbacks that do cover Persian. Call once after the
// application object exists.
void RegisterFonts();

// A font the way the window's layout gives it: family, a height in pixels, bold or not.
QFont MakeFont(const QString& family, int pixelHeight, bool bold = false);

}  // namespace platform
