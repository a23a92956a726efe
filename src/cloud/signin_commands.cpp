#include "cloud/signin_commands.h"

#include "cloud/cloud_api.h"
#include "cloud/keychain.h"
#include "cloud/token_file.h"
#include "shell/async/task_pool.h"
#include "shell/core/app_handle.h"
#include "shell/plugins/opener.h"

#include <future>
#include <memory>

namespace qv::cloud {

namespace {

shell::Result<shell::Json> wait_for(void (*command)(CommandDone)) {
    auto answer = std::make_shared<std::promise<shell::Result<shell::Json>>>();
    auto future = answer->get_future();
    command([answer](shell::Result<shell::Json> r) { answer->set_value(std::move(r)); });
    return future.get();
}

}  // namespace

shell::Result<shell::Json> sign_in_open_browser(const shell::AppHandle&) {
    // The native opener: the application's own URL, not held to the pages' scope.
    if (auto r = shell::opener::open_url(login_url()); !r) return shell::err("failed to open browser: " + r.error());
    return shell::Json(login_url());
}

void get_signin_token(CommandDone done) {
    read_signin_token([done = std::move(done)](shell::Result<std::optional<std::string>> token) {
        if (!token) return done(shell::err(token.error()));
        if (!*token) return done(shell::Json(nullptr));
        done(shell::Json(std::move(**token)));
    });
}

void clear_signin_token(CommandDone done) {
    // Before the deletion is asked for: a sign-in whose store has not been
    // checked yet stores nothing now (cloud/token_file.h).
    detail::begin_sign_out();
    delete_signin_token([done = std::move(done)](std::optional<KeychainFailure> failure) mutable {
        if (failure && failure->step == KeychainStep::OpenHandle) return done(shell::err(failure->text));
        // After the keyring item is gone: a refresh that took its generation
        // before this point writes nothing, one that takes it afterwards finds
        // no session token.
        auto remove_file = [done = std::move(done), failure = std::move(failure)] {
            auto path = cloud_token_path();
            detail::sign_out_token_file(path ? std::optional<std::string>(*path) : std::nullopt);
            if (failure) return done(shell::err(failure->text));
            done(shell::Json(nullptr));
        };
        // Told at once on the main thread (the keyring refused the call before
        // queueing it), the file's lock and disk are the pool's to wait on.
        if (shell::is_main_thread())
            shell::spawn_blocking(std::move(remove_file));
        else
            remove_file();
    });
}

shell::Result<shell::Json> get_signin_token() { return wait_for(&get_signin_token); }

shell::Result<shell::Json> clear_signin_token() { return wait_for(&clear_signin_token); }

}  // namespace qv::cloud
