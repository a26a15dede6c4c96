// The UI side of a file the user was given: what ShowAddressFile does in its hand-off, here on
// the UI thread itself.
#include "lookup/address_file.h"
#include "lookup/link_safety.h"
#include "lookup/lookup.h"

namespace lookup {

void Lookup::PresentVerifiedFile(const AddressFileLines& lines) {
    if (stopping_) return;
    if (lines.address) siteAddress_ = *lines.address;
    if (lines.bannerLink && *lines.bannerLink != bannerLink_) {
        bannerLink_ = *lines.bannerLink;
        window_.BannerLinkChanged();
    }
    PresentAddressLines(lines, window_);
    if (const auto link = LinkToOpen(siteAddress_)) OpenLink(*link);
}

}  // namespace lookup
