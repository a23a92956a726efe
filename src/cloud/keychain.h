// The session token in the user's keyring: one item, service the
// application's identifier, account "session". Every call opens a fresh
// handle on the item and blocks until the keyring answers; safe from the main
// thread, the task pool and plain threads.
#pragma once

#include "shell/base/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace qv::cloud {

inline constexpr std::string_view kKeychainAccount = "session";
std::string_view keychain_service();  // the application's identifier

// Creates the item with `token` as its secret, or replaces the secret.
// "keyring init failed: {}" or "keyring write failed: {}".
shell::Result<void> store_signin_token(std::string_view token);

// The token; none when no item exists.
// "keyring init failed: {}" or "keyring read failed: {}".
shell::Result<std::optional<std::string>> read_signin_token();

// Which step of a keyring call failed: the sign-out goes on after a failed
// deletion but not after a handle that could not be opened.
enum class KeychainStep { OpenHandle, Operation };
struct KeychainFailure {
    KeychainStep step;
    std::string text;  // "keyring init failed: {}" / "keyring delete failed: {}"
};

// Deletes the item; a missing item counts as deleted.
std::optional<KeychainFailure> delete_signin_token();

}  // namespace qv::cloud
