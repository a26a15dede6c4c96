#pragma once
// The signature beside an address file, as the program will judge it.
#include <string>

namespace publish {

// What the program makes of FILE.minisig next to FILE: "valid", "invalid" or "missing"; "not
// checked" in a build without signing keys, which asks for no signature. In a build with keys
// anything but "valid" is a problem: the program would show "Erorr" for the file.
std::string SignatureStatus(const std::string& file);

}  // namespace publish
