/*
 * Wraps the keyring's Entry calls for the session token in the shell's Result and KeychainFailure
 * forms. Each public call opens a new Entry through open_entry and turns an open failure into
 * "keyring init failed". Otherwise the Entry's answer goes through read_result or delete_result,
 * which serve the blocking and the callback forms alike, so both report the same way. A missing
 * item is never an error: a read gives an empty optional and a delete gives no failure.
 */
#include "cloud/keychain.h"

#include "quorvale/app_context_data.h"
#include "shell/keyring/keyring.h"

namespace qv::cloud {

namespace {

using shell::keyring::Entry;
using shell::keyring::Error;

// The service is the application's identifier (keychain_service) and the account is always
// "session", so every call in this file addresses the same single item.
std::variant<Entry, Error> open_entry() {
    return Entry::open(std::string(keychain_service()), std::string(kKeychainAccount));
}

shell::Result<std::optional<std::string>> read_result(const std::variant<std::string, Error>& r) {
    if (auto* e = std::get_if<Error>(&r)) {
        // NotFound is success with no value, so a signed-out state reads as "no token" rather than
        // as a failure.
        if (e->kind == Error::Kind::NotFound) return std::optional<std::string>();
        return shell::err("keyring read failed: " + e->description);
    }
    return std::optional<std::string>(std::get<std::string>(r));
}

// A missing item counts as deleted; any other error is tagged Operation, the step after which the
// sign-out still goes on to remove the token file.
std::optional<KeychainFailure> delete_result(const std::variant<std::monostate, Error>& r) {
    if (auto* e = std::get_if<Error>(&r); e && e->kind != Error::Kind::NotFound)
        return KeychainFailure{KeychainStep::Operation, "keyring delete failed: " + e->description};
    return std::nullopt;
}

}  // namespace

std::string_view keychain_service() { return qv::generated::kIdentifier; }

shell::Result<void> store_signin_token(std::string_view token) {
    // The predicate passed is an empty std::function, and any bool answer, true or false, becomes
    // plain success; only an error is passed on.
    auto stored = store_signin_token_if(token, {});
    if (!stored) return shell::err(stored.error());
    return {};
}

shell::Result<bool> store_signin_token_if(std::string_view token, std::function<bool()> still_wanted) {
    auto entry = open_entry();
    if (auto* e = std::get_if<Error>(&entry)) return shell::err("keyring init failed: " + e->description);
    auto r = std::get<Entry>(entry).set_password_if(token, std::move(still_wanted));
    if (auto* e = std::get_if<Error>(&r)) {
        // CalledOff means still_wanted answered false on the keyring's thread, for example because
        // a sign-out began, so nothing was written; this is reported as false rather than as an
        // error.
        if (e->kind == Error::Kind::CalledOff) return false;
        return shell::err("keyring write failed: " + e->description);
    }
    return true;
}

shell::Result<std::optional<std::string>> read_signin_token() {
    auto entry = open_entry();
    if (auto* e = std::get_if<Error>(&entry)) return shell::err("keyring init failed: " + e->description);
    return read_result(std::get<Entry>(entry).get_password());
}

void read_signin_token(std::function<void(shell::Result<std::optional<std::string>>)> done) {
    auto entry = open_entry();
    // When the handle cannot be opened, done runs at once on the calling thread instead of later
    // on the keyring's thread, and callers must allow for both.
    if (auto* e = std::get_if<Error>(&entry)) return done(shell::err("keyring init failed: " + e->description));
    std::get<Entry>(entry).get_password_async(
        [done = std::move(done)](std::variant<std::string, Error> r) { done(read_result(r)); });
}

std::optional<KeychainFailure> delete_signin_token() {
    auto entry = open_entry();
    if (auto* e = std::get_if<Error>(&entry))
        return KeychainFailure{KeychainStep::OpenHandle, "keyring init failed: " + e->description};
    return delete_result(std::get<Entry>(entry).delete_password());
}

void delete_signin_token(std::function<void(std::optional<KeychainFailure>)> done) {
    auto entry = open_entry();
    if (auto* e = std::get_if<Error>(&entry))
        return done(KeychainFailure{KeychainStep::OpenHandle, "keyring init failed: " + e->description});
    std::get<Entry>(entry).delete_password_async(
        [done = std::move(done)](std::variant<std::monostate, Error> r) { done(delete_result(r)); });
}

}  // namespace qv::cloud
