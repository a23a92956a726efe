// The minisign public key file, shared by the build-time generator (which
// refuses a bad key in the configuration) and the updater (which checks
// releases against it). No GUI, no network: links into a host tool. Any thread.
//
// A key file is a first line (a comment, any text), then a line holding the
// Base64 of 42 bytes: the algorithm tag "Ed", an 8-byte key id and a 32-byte
// Ed25519 public key; the final line feed is optional. Tools differ in the
// comment ("public key: ID" or "public key ID"), so the comment is not read.
#pragma once

#include "shell/base/result.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shell::update {

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

// The text given when Base64 decodes to bytes that are not UTF-8.
std::string not_utf8_text(std::string_view given);

// The lines of a minisign file, split at line feeds; a final line feed ends
// the last line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text);

// The key from the whole file's bytes.
Result<PublicKey> parse_public_key_file(std::string_view file);

// The key from the setting form: the Base64 of the whole file.
Result<PublicKey> parse_public_key_setting(std::string_view setting);

}  // namespace shell::update
