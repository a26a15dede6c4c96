#pragma once
// What a lookup run changes on the window, and the window's side of it.
#include <string>

#include "platform/core/jpeg_picture.h"

namespace lookup {

struct LookupOutcome;

// The labels a run changes.
enum class LabelId {
    MessageIndicator,  // the search indicator in the message panel
    AddressIndicator,  // the search indicator in the address box
    MessageLine1,
    MessageLine2,
    MessageLine3,
    AddressLabel,
};

// What a run does to the window; every call comes on the UI thread.
class LookupWindow {
public:
    virtual ~LookupWindow() = default;
    virtual void SetLeft(LabelId label, int left) = 0;
    virtual void SetVisible(LabelId label, bool visible) = 0;
    // Sets a caption from 8-bit (Windows-1256) text.
    virtual void SetCaption(LabelId label, const std::string& ansiText) = 0;
    // Shows a decoded banner in place of the previous one.
    virtual void ShowBanner(const platform::DecodedPicture& picture) = 0;
    // The link a click on the banner opens has changed (Lookup::BannerLink).
    virtual void BannerLinkChanged() {}
    // The run has found the address file or given up: what each server it tried gave. In the
    // hand-off that shows the file or the error state; a run cut short by the close request
    // delivers none.
    virtual void LookupFinished(const LookupOutcome& /*outcome*/) {}
};

}  // namespace lookup
