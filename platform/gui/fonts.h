#pragma once
#include <QFont>
#include <thread>

namespace platform {

// Loads fontconfig's configuration and caches (about 4 ms) on a thread of its own, so that
// this happens while the toolkit connects to the display; RegisterFonts waits for it.
class FontconfigWarmup {
public:
    FontconfigWarmup();
    ~FontconfigWarmup();
    FontconfigWarmup(const FontconfigWarmup&) = delete;
    FontconfigWarmup& operator=(const FontconfigWarmup&) = delete;
    void Wait();

private:
    std::thread thread_;
};

// Makes "Tahoma" available: Wine's metric-compatible Tahoma when it is installed (it covers
// Persian), otherwise fontconfig's fallbacks that do cover Persian. Call once after the
// application object exists.
void RegisterFonts();

// A font the way the window's layout gives it: family, a height in pixels, bold or not.
QFont MakeFont(const QString& family, int pixelHeight, bool bold = false);

}  // namespace platform
