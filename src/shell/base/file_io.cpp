#include "shell/base/file_io.h"

#include "shell/base/os_error.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

namespace {

bool is_dir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder that holds `path`, or "" when it has none (a bare name or "/").
std::string parent_of(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;  // trailing slashes
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return "";
    size_t p = slash;
    while (p > 0 && path[p - 1] == '/') --p;
    return p == 0 ? "/" : path.substr(0, p);
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<void> create_dir_all(const std::string& path) {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int e = errno;
    if (e != ENOENT) {
        if (is_dir(path)) return {};
        return err(os_error_text(e));
    }
    std::string parent = parent_of(path);
    if (parent.empty()) return err(os_error_text(e));
    if (auto r = create_dir_all(parent); !r) return r;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    e = errno;
    if (is_dir(path)) return {};
    return err(os_error_text(e));
}

Result<void> ensure_file_or_folder(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return err(os_error_text(errno));
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return err("not a regular file");
    // Reads of a regular file never wait; blocking mode keeps them plain.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return {};
}

Result<std::string> read_whole_file(const std::string& path) {
    // Non-blocking open and a look at what was opened: a FIFO or a device
    // planted at the path must not hold the caller (and its lock) forever.
    FdCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (f.fd < 0) return err(os_error_text(errno));
    if (auto r = ensure_file_or_folder(f.fd); !r) return err(r.error());
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(os_error_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

namespace {

Result<void> write_to(int fd, std::string_view bytes, mode_t mode, bool sync, bool force_mode) {
    FdCloser f{fd};
    if (force_mode && ::fchmod(fd, mode) != 0) return err(os_error_text(errno));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(os_error_text(errno));
        }
        done += static_cast<size_t>(n);
    }
    if (sync && ::fsync(fd) != 0) return err(os_error_text(errno));
    f.fd = -1;
    if (::close(fd) != 0 && errno != EINTR) return err(os_error_text(errno));
    return {};
}

}  // namespace

Result<void> write_whole_file(const std::string& path, std::string_view bytes, mode_t mode, bool sync,
                              bool force_mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return err(os_error_text(errno));
    return write_to(fd, bytes, mode, sync, force_mode);
}

Result<void> write_new_file(const std::string& path, std::string_view bytes, mode_t mode, bool sync,
                            bool force_mode) {
    // Someone may plant a new entry between the removal and the exclusive
    // create; that create then fails and the two steps are tried again.
    for (int attempt = 0;; ++attempt) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(os_error_text(errno));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return write_to(fd, bytes, mode, sync, force_mode);
        if (errno != EEXIST || attempt == 3) return err(os_error_text(errno));
    }
}

void sync_dir(const std::string& path) {
    FdCloser f{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (f.fd >= 0) (void)::fsync(f.fd);
}

}  // namespace shell
