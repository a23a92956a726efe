#include "cloud/keychain.h"

#include "quorvale/app_context_data.h"
#include "shell/keyring/keyring.h"

namespace qv::cloud {

namespace {

using shell::keyring::Entry;
using shell::keyring::Error;

std::variant<Entry, Error> open_entry() {
    return Entry::open(std::string(keychain_service()), std::string(kKeychainAccount));
}

}  // namespace

std::string_view keychain_service() { return qv::generated::kIdentifier; }

shell::Result<void> store_signin_token(std::string_view token) {
    auto entry = open_entry();
    if (auto* e = std::get_if<Error>(&entry)) return shell::err("keyring init failed: " + e->description);
    auto r = std::get<Entry>(entry).set_password(token);
    if (auto* e = std::get_if<Error>(&r)) return shell::err("keyring write failed: " + e->description);
    return {};
}

shell::Result<std::optional<std::string>> read_signin_token() {
    auto entry = open_entry();
    if (auto* e = std::get_if<Error>(&entry)) return shell::err("keyring init failed: " + e->description);
    auto r = std::get<Entry>(entry).get_password();
    if (auto* e = std::get_if<Error>(&r)) {
        if (e->kind == Error::Kind::NotFound) return std::optional<std::string>();
        return shell::err("keyring read failed: " + e->description);
    }
    return std::optional<std::string>(std::move(std::get<std::string>(r)));
}

std::optional<KeychainFailure> delete_signin_token() {
    auto entry = open_entry();
    if (auto* e = std::get_if<Error>(&entry))
        return KeychainFailure{KeychainStep::OpenHandle, "keyring init failed: " + e->description};
    auto r = std::get<Entry>(entry).delete_password();
    if (auto* e = std::get_if<Error>(&r); e && e->kind != Error::Kind::NotFound)
        return KeychainFailure{KeychainStep::Operation, "keyring delete failed: " + e->description};
    return std::nullopt;
}

}  // namespace qv::cloud
