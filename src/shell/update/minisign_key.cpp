/*
 * Reads a minisign public key either from the key file's bytes or from a setting that holds that
 * file in Base64. The setting path decodes the Base64, requires UTF-8, then hands the bytes to the
 * file parser. The parser splits the file into lines and skips the comment line. It decodes the
 * second line and slices the 42 decoded bytes into the tag, the key id and the key.
 */
#include "shell/update/minisign_key.h"

#include "shell/base/utf8.h"
#include "shell/update/base64.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace shell::update {

std::string not_utf8_text(std::string_view given) {
    return "The text `" + std::string(given) +
           "` decodes from Base64 to bytes that cannot be decoded as UTF-8 text; give the contents of the "
           "release's signature file (.sig), or of the public key file, as they are";
}

// "a\nb\n" gives {"a", "b"}, "a\n\nb" gives {"a", "", "b"}, and empty text gives no lines; a
// carriage return stays part of its line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

Result<PublicKey> parse_public_key_file(std::string_view file) {
    if (!is_valid_utf8(file)) return err("the public key file is not UTF-8 text");
    const std::vector<std::string_view> lines = split_lines(file);
    // Exactly two lines, so a trailing blank line ("...\n\n") gives three and is refused.
    if (lines.size() != 2)
        return err("the public key file must have two lines, a comment and the key, found " +
                   std::to_string(lines.size()));
    auto raw = base64_decode(lines[1]);
    if (!raw) return err("the public key line is not Base64: " + raw.error());
    // 42 = 2 tag bytes + 8 key-id bytes + 32 key bytes, read at offsets 0, 2 and 10 below.
    if (raw->size() != 42)
        return err("the public key line must decode to 42 bytes, found " + std::to_string(raw->size()));
    if (raw->compare(0, 2, "Ed") != 0) {
        std::string tag;
        // Each tag byte is shown as a hex escape: 0xa7 gives "\xa7" (0xa7 >> 4 is 10, giving 'a';
        // 0xa7 & 15 is 7).
        for (unsigned char c : raw->substr(0, 2)) {
            static const char* hex = "0123456789abcdef";
            tag += "\\x";
            tag += hex[c >> 4];
            tag += hex[c & 15];
        }
        return err("the public key's algorithm is unknown: tag " + tag + ", expected \"Ed\" (Ed25519)");
    }
    PublicKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

Result<PublicKey> parse_public_key_setting(std::string_view setting) {
    auto file = base64_decode(setting);
    if (!file) return err("the public key setting is not Base64: " + file.error());
    // The message quotes the setting text as given, not the decoded bytes.
    if (!is_valid_utf8(*file)) return err(not_utf8_text(setting));
    return parse_public_key_file(*file);
}

}  // namespace shell::update
