#include "cloud/token_file.h"

#include "shell/base/file_io.h"
#include "shell/process/child.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::cloud::detail {

namespace {

// Guards the generation and every change of the token file; held for one
// write (a small file and its fsync) or one removal at a time.
std::mutex g_mu;
uint64_t g_generation = 0;
// Read and bumped without the lock: its order with the keyring's calls is the
// keyring thread's (see the header).
std::atomic<uint64_t> g_sign_outs{0};

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

shell::Result<void> replace_file(const std::string& path, std::string_view bytes) {
    const std::string tmp = path + ".tmp";
    // A stale temporary entry (a crash, or a link someone planted) goes first;
    // the new one is created afresh and never followed through a link.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return shell::err(shell::os_error_text(errno));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return shell::err(shell::os_error_text(errno));
    shell::Fd owned(fd);
    auto fail = [&](int e) {
        owned.reset();
        (void)::unlink(tmp.c_str());  // it holds an access token
        return shell::err(shell::os_error_text(e));
    };
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    // Owner only, whatever the umask left; a failure keeps the creation mode.
    (void)::fchmod(fd, 0600);
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(owned.release()) != 0 && errno != EINTR) return fail(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
    shell::sync_dir(folder_of(path));
    return {};
}

}  // namespace

uint64_t token_generation() {
    std::lock_guard lk(g_mu);
    return g_generation;
}

uint64_t sign_outs() { return g_sign_outs.load(); }

void begin_sign_out() { g_sign_outs.fetch_add(1); }

shell::Result<bool> write_token_file(const std::string& path, std::string_view bytes, uint64_t generation) {
    std::lock_guard lk(g_mu);
    if (generation != g_generation) return false;
    if (auto r = replace_file(path, bytes); !r) return shell::err(r.error());
    return true;
}

void remove_token_file(const std::string& path, uint64_t generation) {
    std::lock_guard lk(g_mu);
    if (generation != g_generation) return;
    (void)::unlink(path.c_str());
}

void session_token_stored() {
    std::lock_guard lk(g_mu);
    ++g_generation;
}

void sign_out_token_file(const std::optional<std::string>& path) {
    std::lock_guard lk(g_mu);
    ++g_generation;
    if (path) (void)::unlink(path->c_str());
}

}  // namespace qv::cloud::detail
