// Random codes from the OS random source (never a seeded generator: these
// codes are guessed by attackers if they can be predicted).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::utils {

// A certification order number of 32 characters: "TVEK", the local time as
// YYYYMMDDhhmmss, then a random number below 10^14 as 14 digits.
std::string Generate28RandomString();

// `length` random decimal digits, each uniform over 0-9 (SMS codes).
std::string GenRandNumberString(size_t length);

// A uniform random integer in [0, bound); bound must be > 0.
uint64_t RandomBelow(uint64_t bound);

// A random (version 4) UUID: 36 characters, lower-case hexadecimal in groups
// of 8, 4, 4, 4 and 12 joined by hyphens.
std::string NewUUID();

}  // namespace orvane::utils
