#include "cloud/signin_commands.h"

#include "cloud/cloud_api.h"
#include "cloud/keychain.h"
#include "cloud/token_file.h"
#include "shell/plugins/opener.h"

namespace qv::cloud {

shell::Result<shell::Json> sign_in_open_browser(const shell::AppHandle&) {
    // The native opener: the application's own URL, not held to the pages' scope.
    if (auto r = shell::opener::open_url(login_url()); !r) return shell::err("failed to open browser: " + r.error());
    return shell::Json(login_url());
}

shell::Result<shell::Json> get_signin_token() {
    auto token = read_signin_token();
    if (!token) return shell::err(token.error());
    if (!*token) return shell::Json(nullptr);
    return shell::Json(std::move(**token));
}

shell::Result<shell::Json> clear_signin_token() {
    std::optional<std::string> remembered;
    if (auto failure = delete_signin_token()) {
        if (failure->step == KeychainStep::OpenHandle) return shell::err(failure->text);
        remembered = std::move(failure->text);
    }
    // After the keyring item is gone: a refresh that took its generation
    // before this point writes nothing, one that takes it afterwards finds no
    // session token.
    auto path = cloud_token_path();
    detail::sign_out_token_file(path ? std::optional<std::string>(*path) : std::nullopt);
    if (remembered) return shell::err(*remembered);
    return shell::Json(nullptr);
}

}  // namespace qv::cloud
