// The session token in the user's keyring: one item, service the
// application's identifier, account "session". Every call opens a fresh
// handle on the item; the keyring's own thread carries the calls out one at a
// time (shell/keyring/keyring.h), so a wait on the keyring or its unlock
// prompt is shared, bounded and never a thread per caller. The blocking forms
// are for threads that may wait (the refresh threads, the sign-in worker);
// the page commands use the forms that answer later.
#pragma once

#include "shell/base/result.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::cloud {

inline constexpr std::string_view kKeychainAccount = "session";
std::string_view keychain_service();  // the application's identifier

// Creates the item with `token` as its secret, or replaces the secret.
// "keyring init failed: {}" or "keyring write failed: {}". Blocks.
shell::Result<void> store_signin_token(std::string_view token);

// The same for a sign-in that a sign-out may overtake: `still_wanted` is asked
// on the keyring's thread right before the write, in order with every other
// keyring call; when it answers false nothing is written and the result is
// false. Blocks.
shell::Result<bool> store_signin_token_if(std::string_view token, std::function<bool()> still_wanted);

// The token; none when no item exists.
// "keyring init failed: {}" or "keyring read failed: {}". Blocks.
shell::Result<std::optional<std::string>> read_signin_token();
// The same, told to `done` on the keyring's thread (or at once). Never blocks.
void read_signin_token(std::function<void(shell::Result<std::optional<std::string>>)> done);

// Which step of a keyring call failed: the sign-out goes on after a failed
// deletion but not after a handle that could not be opened.
enum class KeychainStep { OpenHandle, Operation };
struct KeychainFailure {
    KeychainStep step;
    std::string text;  // "keyring init failed: {}" / "keyring delete failed: {}"
};

// Deletes the item; a missing item counts as deleted. Blocks.
std::optional<KeychainFailure> delete_signin_token();
// The same, told to `done` on the keyring's thread (or at once). Never blocks.
void delete_signin_token(std::function<void(std::optional<KeychainFailure>)> done);

}  // namespace qv::cloud
