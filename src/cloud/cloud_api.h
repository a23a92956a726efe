// The cloud service's API and the token file.
//
// Two calls: the one-time code of a sign-in link for a session token, and the
// session token for an access token, whose whole reply becomes the token file
// "cloud.json" in the data folder. Both are blocking; safe from any thread.
#pragma once

#include "shell/base/result.h"

#include <string>
#include <string_view>

namespace qv::cloud {

// "https://{cloud site host}/en/login?return=quorvale%3A%2F%2Fauth%2Fcallback".
const std::string& login_url();
// The login URL's scheme and host: where both API calls go.
std::string api_origin();

// The session token for a code; "exchange request failed: {}",
// "exchange returned status {}", "exchange body parse failed: {}",
// "exchange response missing token". Up to 15 seconds.
shell::Result<std::string> exchange_code_for_token(std::string_view code);

// Replaces the token file with a fresh access-token reply, or removes it when
// no session token is stored.
shell::Result<void> refresh_cloud_token();

// {home}/.quorvale/cloud.json, or dirs_home's text. Creates nothing.
shell::Result<std::string> cloud_token_path();

// Bodies of the detached refresh threads: one refresh, a line on failure.
void refresh_token_at_startup();
void refresh_token_after_sign_in();

// Test programs only (the shipped application never calls it; no setting or
// environment variable reaches it): send the API calls to `origin` (a
// loopback test server) instead of the build settings' cloud site. Empty:
// back to the built-in origin.
void use_api_origin_for_tests(std::string origin);

}  // namespace qv::cloud
