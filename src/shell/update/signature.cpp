/*
 * Checks a minisign signature over a byte string with libsodium and returns its trusted comment.
 * The signature text is the Base64 of a four-line file: its second line decodes to a 74-byte
 * block, its third carries the trusted comment, and its fourth a 64-byte signature over that
 * comment. The data's signature is checked first, then the comment's, both against the parsed
 * public key; if either fails, the call gives an error and no comment.
 */
#include "shell/update/signature.h"

#include "shell/base/utf8.h"
#include "shell/update/base64.h"
#include "shell/update/minisign_key.h"

#include "shell/update/lazy_libs.h"

#include <cstring>
#include <string>
#include <vector>

namespace shell::update {

namespace {

const char* const kBadEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<std::string> verify_minisign(std::string_view data, std::string_view signature_text, std::string_view pubkey_setting) {
    std::string not_loaded;
    const detail::SodiumApi* na = detail::sodium_api(&not_loaded);
    if (!na) return err(not_loaded);

    auto key = parse_public_key_setting(pubkey_setting);
    if (!key) return err(key.error());

    auto file = base64_decode(signature_text);
    if (!file) return err(file.error());
    if (!is_valid_utf8(*file)) return err(not_utf8_text(signature_text));
    std::vector<std::string_view> lines = split_lines(*file);
    // The four lines are the untrusted comment, the signature block, the trusted comment and the
    // global signature; the first is never read.
    if (lines.size() != 4) return err(kBadEncoding);

    auto sig = base64_decode(lines[1]);
    if (!sig) return err(sig.error());
    if (sig->size() != 74) return err(kBadEncoding);
    if (lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) return err(kBadEncoding);
    std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
    auto global = base64_decode(lines[3]);
    if (!global) return err(global.error());
    if (global->size() != 64) return err(kBadEncoding);

    // With "ED" the data is first hashed to a 64-byte BLAKE2b digest, and that digest is verified
    // in place of the data.
    const bool prehashed = sig->compare(0, 2, "ED") == 0;
    if (!prehashed && sig->compare(0, 2, "Ed") != 0)
        return err("This signature algorithm is not supported by this implementation");
    if (std::memcmp(sig->data() + 2, key->key_id.data(), 8) != 0)
        return err("The signature was created with a different key than the one provided");

    // Skips the two algorithm bytes and the eight key-id bytes (2 + 8 = 10), leaving the 64
    // signature bytes of the 74.
    const unsigned char* signature = bytes(*sig) + 10;
    int bad;
    if (prehashed) {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        static_assert(crypto_generichash_BYTES_MAX == 64);
        na->generichash(hash, sizeof hash, bytes(data), data.size(), nullptr, 0);
        bad = na->sign_verify_detached(signature, hash, sizeof hash, key->key.data());
    } else {
        bad = na->sign_verify_detached(signature, bytes(data), data.size(), key->key.data());
    }
    if (bad) return err("The signature verification failed");

    // The global signature covers the 64 data-signature bytes followed by the trusted comment
    // text, so a comment paired with another signature fails.
    std::string signed_comment(reinterpret_cast<const char*>(signature), 64);
    signed_comment += trusted;
    if (na->sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(), key->key.data()))
        return err("The signature verification failed");
    return std::string(trusted);
}

}  // namespace shell::update
