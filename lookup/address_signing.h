#pragma once
// How a run checks the address file's signature (lookup/minisign.h checks it).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lookup/freshness_state.h"
#include "lookup/minisign.h"

namespace lookup {

// Without keys the file is not signed and no signature is asked for.
struct AddressSigning {
    std::vector<minisign::PublicKey> keys;
    int maxAgeDays = 0;  // 0: a signature of any age
    // The clock a signature's age is taken against: the machine's unless a test sets one.
    std::function<std::chrono::sys_seconds()> now;
    // What earlier runs remembered (loaded by the caller), and where its write problems go,
    // one line each without its line end. Without a state a process still never goes back
    // to a file older than one it has shown, but forgets that at its end.
    std::shared_ptr<FreshnessState> state;
    std::function<void(const std::string& line)> warn;

    // The keys and the maximum age built into the program.
    static AddressSigning BuiltIn();
};

}  // namespace lookup
