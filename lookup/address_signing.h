#pragma once
// How a run checks the address file's signature (lookup/minisign.h checks it).
#include <chrono>
#include <functional>
#include <vector>

#include "lookup/minisign.h"

namespace lookup {

// Without keys the file is not signed and no signature is asked for.
struct AddressSigning {
    std::vector<minisign::PublicKey> keys;
    int maxAgeDays = 0;  // 0: a signature of any age
    // The clock a signature's age is taken against: the machine's unless a test sets one.
    std::function<std::chrono::sys_seconds()> now;

    // The keys and the maximum age built into the program.
    static AddressSigning BuiltIn();
};

}  // namespace lookup
