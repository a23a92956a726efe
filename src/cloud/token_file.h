// The session's generations, and the token file's writers and the sign-out
// under one process-wide lock.
//
// A sign-out must win over every step that overlapped it.
//
// The token file: once the sign-out has removed the file, no refresh that
// read the keyring before the item was deleted may write it again; likewise
// once a new session token is stored, no refresh that read the old one. Each
// sign-out and each store bumps the token generation under the lock, in the
// same hold as its removal of the file; a refresh takes the generation before
// it reads the keyring and writes only while it is still current, checked
// under the lock in the same hold as the write.
//
// The keyring item: a sign-in link that arrived before a sign-out must store
// nothing, whether it still waits for the sign-in worker or is in its code
// exchange. Every sign-out takes the next sign-out number before it asks the
// keyring to delete the item; a delivery notes the number when it arrives,
// and its store is made only if the number is unchanged, checked on the
// keyring's own thread right before the write. The keyring carries out its
// calls one at a time in the order asked, so that thread is the lock here: a
// store whose check passed runs before the deletion, which was asked for only
// after the number changed; a store checked after that writes nothing. (No mutex of
// ours is held across a keyring call, which may wait on an unlock prompt.)
// Safe from any thread.
#pragma once

#include "shell/base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::cloud::detail {

// The current token generation.
uint64_t token_generation();

// The sign-out number: how many sign-outs have begun. Never blocks (the main
// thread notes it for each delivery).
uint64_t sign_outs();
// A sign-out begins: called before it asks for the deletion of the item.
void begin_sign_out();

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
