// Semantic Versioning 2.0.0 versions and the order the updater decides by.
// Values; any thread.
#pragma once

#include "shell/base/result.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shell::update {

struct Version {
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // identifiers after "-"
    std::vector<std::string> build;  // identifiers after "+"

    std::string text() const;        // "0.1.298-beta.1+7"
};

// Parses a whole text ("0.1.297", "1.0.0-rc.1+build.5"). The error names the
// fault, for example "unexpected end of input while parsing the patch number".
Result<Version> parse_version(std::string_view text);

// Precedence: major, minor, patch as numbers; a pre-release is lower than
// none; identifiers one by one (digits by value and below others, the others
// in ASCII order; a prefix is lower). When all that is equal, the build part
// decides the same way, no build part being lower than any.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace shell::update
