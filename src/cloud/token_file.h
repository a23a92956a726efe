// The token file's writers and the sign-out, under one process-wide lock.
//
// A sign-out must win over every refresh that overlapped it: once the sign-out
// has removed the file, no refresh that read the keyring before the item was
// deleted may write it again; likewise once a new session token is stored, no
// refresh that read the old one. Each sign-out and each store bumps a
// generation counter under
// the lock, in the same hold as its removal of the file; a refresh takes the
// generation before it reads the keyring and writes only while it is still
// current, checked under the lock in the same hold as the write.
// Safe from any thread.
#pragma once

#include "shell/base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::cloud::detail {

// The current sign-out generation.
uint64_t token_generation();

// Replaces the file at `path` with `bytes` (owner-only, atomically: a sibling
// temporary file, flushed, renamed over it) unless a sign-out came after
// `generation`; then nothing is written and the result is false. The error
// text is the system's.
shell::Result<bool> write_token_file(const std::string& path, std::string_view bytes, uint64_t generation);

// Removes the file, ignoring every failure, unless a sign-out or a new
// session token came after `generation` (the file is the new session's then).
void remove_token_file(const std::string& path, uint64_t generation);

// A new session token was stored: a refresh that read the keyring before it
// holds the old session's access token and must not write it.
void session_token_stored();

// A sign-out: bumps the generation and removes the file at `path` (when one
// is known), in one hold of the lock.
void sign_out_token_file(const std::optional<std::string>& path);

}  // namespace qv::cloud::detail
