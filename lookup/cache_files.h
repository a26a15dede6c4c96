#pragma once
// The files a run keeps in the current folder, and how much of each download it takes.
#include <chrono>
#include <cstdint>

#include "platform/core/http_client.h"
#include "platform/core/jpeg_picture.h"

namespace lookup {

inline constexpr char AddressFileName[] = "3421.fgp";
inline constexpr char BannerFileName[] = "ban5.jpg";
// The banner box: only this much of the picture's top-left corner is decoded and kept.
inline constexpr int kBannerWidth = 473;
inline constexpr int kBannerHeight = 65;

// How much of each download a run takes, and for how long: a hostile server can neither fill
// the disk nor keep a run (and its busy claim) going for ever.
// The reader takes at most six reads of 127 bytes: the rest of a longer address file is cut
// and the run goes on with what it has.
inline constexpr std::uint64_t AddressFileMaxBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds AddressFileTotalTime = std::chrono::seconds(60);
// A longer banner fails: it could not be shown anyway.
inline constexpr std::uint64_t BannerMaxBytes = platform::kMaxBannerFileBytes;
inline constexpr std::chrono::milliseconds BannerTotalTime = std::chrono::seconds(120);

struct DownloadLimits {
    platform::DownloadBounds addressFile{AddressFileTotalTime, AddressFileMaxBytes,
                                         platform::DownloadBounds::Overflow::KeepFirst};
    platform::DownloadBounds banner{BannerTotalTime, BannerMaxBytes,
                                    platform::DownloadBounds::Overflow::Fail};
    // The client's limits for every download: connecting, and the longest wait for a byte.
    std::chrono::milliseconds connect{15000};
    std::chrono::milliseconds idle{30000};
    // Signed builds ask several servers: one budget for the whole lookup, so that a longer
    // list does not make a longer worst case; each server's attempt (the file and its
    // signature) also keeps within addressFile.total. The next server is asked too when the
    // attempts in flight have not answered within hedgeDelay, and no more than maxInFlight
    // attempts run at once.
    std::chrono::milliseconds lookupBudget = AddressFileTotalTime;
    std::chrono::milliseconds hedgeDelay{2000};
    int maxInFlight = 4;
};

}  // namespace lookup
