// Minisign signatures (Ed25519) of release archives, checked with libsodium.
// Any thread.
#pragma once

#include "shell/base/result.h"

#include <string>
#include <string_view>

namespace shell::update {

// Checks `signature_text` (the Base64 of a four-line minisign signature file)
// over `data` against `pubkey_setting` (the Base64 of a minisign public key
// file). Both signature kinds: "Ed" signs the bytes, "ED" their BLAKE2b-512
// hash; the trusted comment's signature is checked as well.
// Gives the trusted comment, whose signature holds too.
Result<std::string> verify_minisign(std::string_view data, std::string_view signature_text, std::string_view pubkey_setting);

}  // namespace shell::update
