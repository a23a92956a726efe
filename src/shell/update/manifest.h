// The release manifest that the update feed serves, read from its JSON and
// tested against the running version. Pure functions; any thread.
#pragma once

#include "shell/base/json.h"
#include "shell/base/result.h"
#include "shell/update/version.h"
#include "shell/url/url.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::update {

// Bounds on a manifest body from the network.
inline constexpr size_t kMaxManifestBytes = 1 << 20;
inline constexpr int kMaxManifestDepth = 32;

struct PlatformEntry {
    url::Url url;
    std::string signature;
};

struct Manifest {
    Version version;
    std::string version_text;  // as given, leading "v"s removed
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // Present (and not null): the platform entries; the top-level url and
    // signature are then not used.
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    std::optional<PlatformEntry> everywhere;  // top-level url and signature, without "platforms"
};

// The body parsed as JSON within the bounds above; a repeated key counts once
// with its last value. Anything else gives "error decoding response body".
Result<Json> parse_manifest_body(std::string_view body);

// Reads a manifest: an object, or an array of exactly six values in the order
// version, notes, pub_date, platforms, url, signature.
Result<Manifest> read_manifest(const Json& value);

// The entry for the first key of `keys` that the manifest has, or the
// top-level one without "platforms".
Result<PlatformEntry> choose_entry(const Manifest& manifest, const std::vector<std::string>& keys);

}  // namespace shell::update
