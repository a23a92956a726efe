#include "shell/update/install.h"

#include "shell/process/child.h"

#include "shell/update/lazy_libs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2, RENAME_EXCHANGE
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace shell::update {

namespace {

struct ReadFree {
    void operator()(archive* a) const { detail::archive_api()->read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { detail::archive_api()->write_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ReadFree>;
using ArchiveWriter = std::unique_ptr<archive, WriteFree>;

std::string archive_text(archive* a) {
    const char* s = detail::archive_api()->error_string(a);
    return s ? s : "the archive could not be read";
}

// Removes a folder and everything in it, also what was unpacked without
// write permission (which would stop the removal).
void remove_tree(const fs::path& path) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    fs::remove_all(path, ec);
}

// A folder made by mkdtemp, removed with its content unless released. While
// it exists its creator holds an exclusive lock on it, so a later install
// (of this process or another) can tell a folder in use from debris.
class TempDir {
public:
    // `error` receives errno when the folder cannot be made.
    static Result<TempDir> make(const fs::path& parent, const std::string& prefix, int* error = nullptr) {
        std::string tmpl = (parent / (prefix + "XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) {
            int e = errno;
            if (error) *error = e;
            return err(os_error_text(e));
        }
        TempDir d;
        d.path_ = tmpl;
        d.lock_ = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (d.lock_ >= 0) (void)::flock(d.lock_, LOCK_EX | LOCK_NB);
        return d;
    }
    TempDir() = default;
    TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)), lock_(std::exchange(o.lock_, -1)) { o.path_.clear(); }
    TempDir& operator=(TempDir&& o) noexcept {
        if (this != &o) {
            remove();
            path_ = std::move(o.path_);
            o.path_.clear();
            lock_ = std::exchange(o.lock_, -1);
        }
        return *this;
    }
    ~TempDir() { remove(); }
    const fs::path& path() const { return path_; }
    void release() {
        path_.clear();
        unlock();
    }
    void remove() {
        if (!path_.empty()) remove_tree(path_);
        path_.clear();
        unlock();
    }

private:
    void unlock() {
        if (lock_ >= 0) ::close(lock_);
        lock_ = -1;
    }
    fs::path path_;
    int lock_ = -1;
};

// Folders of our own naming beside the bundle that no running install holds:
// what an install killed midway left behind. ".<name>.new-XXXXXX" holds
// unpacked content, or after the exchange the previous bundle while the new
// one stands in place: never the only copy. ".<name>.old-XXXXXX" holds a
// previous bundle moved by two renames, removed only while the bundle itself
// is in place (otherwise it may be the only copy). Only folders of this user,
// never through a link.
void remove_stale_temporaries(const fs::path& parent, const std::string& name, const fs::path& bundle) {
    struct stat bst;
    const bool bundle_in_place = ::lstat(bundle.c_str(), &bst) == 0 && S_ISDIR(bst.st_mode);
    const std::string fresh = "." + name + ".new-", parked = "." + name + ".old-";
    std::error_code ec;
    for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        const bool is_fresh = entry.size() == fresh.size() + 6 && entry.compare(0, fresh.size(), fresh) == 0;
        const bool is_parked = entry.size() == parked.size() + 6 && entry.compare(0, parked.size(), parked) == 0;
        if (!is_fresh && !(is_parked && bundle_in_place)) continue;
        int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        // A lock held elsewhere: an install is using it.
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            remove_tree(it->path());
        ::close(fd);
    }
}

bool has_dotdot(std::string_view p) {
    size_t start = 0;
    while (start <= p.size()) {
        size_t slash = p.find('/', start);
        if (slash == std::string_view::npos) slash = p.size();
        if (p.substr(start, slash - start) == "..") return true;
        start = slash + 1;
    }
    return false;
}

// The path without its first component ("Quorvale.app/Contents/x" ->
// "Contents/x"). Absolute paths and paths with ".." stay as they are, so the
// archive writer's own checks refuse them with its text.
std::string strip_first(std::string_view p) {
    if (p.empty() || p.front() == '/' || has_dotdot(p)) return std::string(p);
    size_t slash = p.find('/');
    if (slash == std::string_view::npos) return "";
    std::string_view rest = p.substr(slash + 1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    return std::string(rest);
}

std::vector<std::string> components(std::string_view p) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= p.size()) {
        size_t slash = p.find('/', start);
        if (slash == std::string_view::npos) slash = p.size();
        if (slash > start) out.emplace_back(p.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& s : parts) out += (out.empty() ? "" : "/") + s;
    return out.empty() ? "." : out;
}

// Follows a link's target inside the unpacked tree (the working folder),
// the way the kernel would, through every link on the way. False when it
// leaves the tree, is absolute, or loops.
bool stays_inside(std::vector<std::string>& at, const std::string& target, int depth) {
    if (depth > 40 || target.empty() || target.front() == '/') return false;
    for (const std::string& part : components(target)) {
        if (part == ".") continue;
        if (part == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        at.push_back(part);
        struct stat st;
        if (::lstat(join(at).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            std::string next(PATH_MAX, '\0');
            ssize_t n = ::readlink(join(at).c_str(), next.data(), next.size());
            if (n < 0) return false;
            next.resize(static_cast<size_t>(n));
            at.pop_back();
            if (!stays_inside(at, next, depth + 1)) return false;
        }
    }
    return true;
}

// Every symbolic link of the tree, wherever the archive put it.
Result<void> check_links(const fs::path& dest) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(".", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        std::string rel = it->path().lexically_relative(".").string();
        std::string target(PATH_MAX, '\0');
        ssize_t n = ::readlink(it->path().c_str(), target.data(), target.size());
        if (n < 0) return err(os_error_text(errno));
        target.resize(static_cast<size_t>(n));
        std::vector<std::string> at = components(rel);
        at.pop_back();
        if (!stays_inside(at, target, 0))
            return err("The archive's symbolic link " + rel + " (to " + target + ") leads out of " + dest.string());
    }
    if (ec) return err(ec.message());
    return {};
}

// Runs with the unpacking folder as this thread's own working folder: the
// archive writer then works on relative paths, and its checks against
// absolute paths stay on.
Result<void> extract_here(std::string_view data, const fs::path& dest) {
    if (::unshare(CLONE_FS) != 0) return err(os_error_text(errno));
    if (::chdir(dest.c_str()) != 0) return err(os_error_text(errno));
    std::string not_loaded;
    const detail::ArchiveApi* ar = detail::archive_api(&not_loaded);
    if (!ar) return err(not_loaded);

    ArchiveReader in(ar->read_new());
    ArchiveWriter out(ar->write_disk_new());
    if (!in || !out) return err("the archive reader could not be created");
    ar->read_support_filter_gzip(in.get());
    ar->read_support_format_tar(in.get());
    ar->write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    if (ar->read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK) return err(archive_text(in.get()));

    std::set<std::string> files;  // regular files written so far: the only hard-link targets
    for (;;) {
        archive_entry* entry = nullptr;
        int r = ar->read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return err(archive_text(in.get()));
        const char* name = ar->entry_pathname(entry);
        if (!name) return err("An archive entry has no path");
        std::string rel = strip_first(name);
        if (rel.empty()) continue;  // the top folder itself

        const char* hardlink = ar->entry_hardlink(entry);
        mode_t kind = ar->entry_filetype(entry);
        if (hardlink) {
            std::string target = strip_first(hardlink);
            struct stat st;
            if (!files.count(target) || ::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                return err("The archive's hard link " + rel + " (to " + hardlink + ") leads out of " + dest.string() +
                           " or to something that is not a file of the archive");
            ar->entry_set_hardlink(entry, target.c_str());
        } else if (kind != AE_IFREG && kind != AE_IFDIR && kind != AE_IFLNK) {
            return err("The archive's entry " + std::string(name) + " is neither a file, a folder nor a link");
        }
        ar->entry_set_pathname(entry, rel.c_str());
        ar->entry_set_perm(entry, ar->entry_perm(entry) & 0777);

        if (ar->write_header(out.get(), entry) < ARCHIVE_WARN) return err(archive_text(out.get()));
        if (!hardlink && kind == AE_IFREG) {
            const void* block;
            size_t size;
            la_int64_t offset;
            for (;;) {
                r = ar->read_data_block(in.get(), &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r < ARCHIVE_WARN) return err(archive_text(in.get()));
                if (ar->write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
                    return err(archive_text(out.get()));
            }
        }
        if (ar->write_finish_entry(out.get()) < ARCHIVE_WARN) return err(archive_text(out.get()));
        if (!hardlink && kind == AE_IFREG)
            files.insert(rel);
        else
            files.erase(rel);
    }
    if (ar->write_close(out.get()) < ARCHIVE_WARN) return err(archive_text(out.get()));
    if (auto links = check_links(dest); !links) return links;
    struct stat st;
    if (::lstat("Contents", &st) != 0 || !S_ISDIR(st.st_mode))
        return err("The archive holds no application bundle: no Contents folder under its top folder");
    return {};
}

// The replacement with administrator rights, run as root by the elevation
// program. $1 is the new content, $2 the bundle. What a killed run left
// beside the bundle (its own folders, not held by a running one) goes first.
// The content is copied next to the bundle (it may lie on another file
// system), without owners and set-id bits, and the two folders are then
// exchanged in one step, so the bundle's path never lacks a bundle. The
// exchange is the renameat2 system call through perl (perl-base is part of
// every Debian system; coreutils' mv cannot exchange before 9.5): a program
// of the system's, never one the user could have written. Only where the
// file system cannot exchange are the folders moved by two renames, with the
// old bundle put back when the second fails.
constexpr const char* kElevatedScript = R"sh(set -u
PATH=/usr/bin:/bin
unset PERL5OPT PERL5LIB PERLLIB PERL5DB
new=$1
app=$2
parent=$(dirname -- "$app") || exit 1
base=$(basename -- "$app") || exit 1
me=$(id -u) || exit 1
for d in "$parent/.$base.new-"?????? "$parent/.$base.old-"??????; do
  [ -d "$d" ] && [ ! -L "$d" ] || continue
  case $d in "$parent/.$base.old-"*) [ -d "$app" ] && [ ! -L "$app" ] || continue ;; esac
  [ "$(stat -c %u -- "$d")" = "$me" ] || continue
  flock -n -- "$d" rm -rf -- "$d"
done
stage=$(mktemp -d -p "$parent" ".$base.new-XXXXXX") || exit 1
old=$(mktemp -d -p "$parent" ".$base.old-XXXXXX") || { rm -rf -- "$stage"; exit 1; }
exec 8<"$stage" 9<"$old" && flock -n 8 && flock -n 9 || { rm -rf -- "$stage" "$old"; exit 1; }
fail() { rm -rf -- "$stage" "$old"; exit 1; }
cp -R -P --preserve=mode,timestamps,links -T -- "$new" "$stage/b" || fail
chmod -R u-s,g-s -- "$stage/b" || fail
chmod 0755 -- "$stage/b" || fail
/usr/bin/perl -e '
  my ($from, $to) = @ARGV;
  exit 0 if syscall(@RENAMEAT2@, -100, $from, -100, $to, 2) == 0;
  exit(($!{EINVAL} || $!{ENOSYS}) ? 2 : 1);' -- "$stage/b" "$app"
case $? in
  0) rm -rf -- "$stage" "$old"; exit 0 ;;
  2) ;;
  *) fail ;;
esac
mv -T -- "$app" "$old/b" || fail
if ! mv -T -- "$stage/b" "$app"; then
  mv -T -- "$old/b" "$app" && fail
  # The previous bundle could not be put back: it is the only copy, so it
  # stays where it is and the caller is told where.
  rm -rf -- "$stage"
  printf '%s\n' "$old/b"
  exit 3
fi
rm -rf -- "$stage" "$old"
exit 0
)sh";

// The script with this machine's number of the renameat2 system call (-100
// is AT_FDCWD and 2 RENAME_EXCHANGE on every Linux).
std::string elevated_script() {
    std::string s = kElevatedScript;
    const std::string_view slot = "@RENAMEAT2@";
    s.replace(s.find(slot), slot.size(), std::to_string(SYS_renameat2));
    return s;
}

Result<void> elevated_replace(const fs::path& content, const InstallOptions& o) {
    Command cmd;
    cmd.program = o.elevation_program;
    cmd.args = {"/bin/sh", "-c", elevated_script(), "quorvale-update", content.string(), o.bundle.string()};
    cmd.in = Stdio::Null;
    cmd.out = Stdio::Piped;
    cmd.err = Stdio::Null;
    bool ok = false;
    std::string kept;  // where the previous bundle stays when it could not be put back
    auto step = [&] {
        auto child = spawn_process(cmd);
        if (!child) return;
        std::string output;
        if (auto out = child->take_stdout()) {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(out->get(), buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || output.size() > 65536) break;
                output.append(buf, static_cast<size_t>(n));
            }
        }
        auto status = child->wait();
        ok = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
        if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 3) {
            while (!output.empty() && output.back() == '\n') output.pop_back();
            if (output.find('\n') == std::string::npos) kept = output;
        }
    };
    // The prompt belongs to the user's session, so the step runs where the
    // interface runs, like any other dialog.
    if (o.run_on_main)
        o.run_on_main(step);
    else
        step();
    if (!kept.empty())
        return err("Failed to move the new app into place; the previous bundle could not be put back and stays at " +
                   kept);
    if (!ok) return err("Failed to move the new app into place");
    return {};
}

bool refused(int e) { return e == EACCES || e == EPERM; }

void touch(const fs::path& bundle) {
    Command cmd;
    cmd.program = "/usr/bin/touch";
    cmd.args = {"--", bundle.string()};
    cmd.in = cmd.out = cmd.err = Stdio::Null;
    if (auto child = spawn_process(cmd)) (void)child->wait();
}

std::mutex& install_mutex() {
    static std::mutex m;
    return m;
}

// Exchanges two folders in one step (both stay, each at the other's path).
int exchange_paths(const char* a, const char* b) {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 28)
    return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
#else
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE));
#endif
}

// The file system has no exchange (some network and FUSE file systems).
bool cannot_exchange(int e) { return e == EINVAL || e == ENOSYS; }

Result<void> install_locked(std::string_view archive, const InstallOptions& o) {
    auto move = [&](const fs::path& from, const fs::path& to, unsigned flags) {
        if (o.rename) return o.rename(from.c_str(), to.c_str(), flags);
        return flags == RENAME_EXCHANGE ? exchange_paths(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
    };
    const fs::path parent = o.bundle.parent_path();
    const std::string name = o.bundle.filename().string();
    if (name.empty() || !o.bundle.is_absolute()) return err("Failed to determine updater package extract path.");

    remove_stale_temporaries(parent, name, o.bundle);

    // Next to the bundle, so that the move is within one file system; in the
    // system's temporary folder when the bundle's folder refuses us.
    bool elevate = false;
    int made = 0;
    auto fresh = TempDir::make(parent, "." + name + ".new-", &made);
    if (!fresh) {
        if (!refused(made)) return err(fresh.error());
        elevate = true;
        fresh = TempDir::make(fs::temp_directory_path(), "quorvale-update-");
        if (!fresh) return err(fresh.error());
    }
    const fs::path content = fresh->path() / name;
    if (::mkdir(content.c_str(), 0755) != 0) return err(os_error_text(errno));
    if (auto r = extract_archive(archive, content); !r) return r;

    if (!elevate) {
        // One step: the bundle's path holds the old bundle, then the new one,
        // never nothing, whenever the process ends. The old bundle is then at
        // `content`, removed with `fresh` (or, after a crash, as debris by
        // the next install).
        if (move(content, o.bundle, RENAME_EXCHANGE) != 0) {
            const int e = errno;
            if (refused(e)) {
                elevate = true;
            } else if (!cannot_exchange(e)) {
                return err(os_error_text(e));
            } else {
                // A file system without the exchange: two renames, the old
                // bundle put back when the second fails.
                auto previous = TempDir::make(parent, "." + name + ".old-");
                if (!previous) return err(previous.error());
                const fs::path parked = previous->path() / name;
                if (move(o.bundle, parked, 0) != 0) {
                    const int e2 = errno;
                    if (!refused(e2)) return err(os_error_text(e2));
                    elevate = true;
                } else if (move(content, o.bundle, 0) != 0) {
                    std::string text = os_error_text(errno);
                    if (move(parked, o.bundle, 0) != 0) {
                        // Keep the parked bundle rather than delete the only copy.
                        text += "; the previous bundle could not be put back and stays at " + parked.string() + " (" +
                                os_error_text(errno) + ")";
                        previous->release();
                    }
                    return err(text);
                }
            }
        }
    }
    if (elevate) {
        if (auto r = elevated_replace(content, o); !r) return r;
    }
    touch(o.bundle);
    return {};
}

}  // namespace

Result<void> extract_archive(std::string_view archive, const fs::path& dest) {
    Result<void> result;
    std::thread worker([&] { result = extract_here(archive, dest); });
    worker.join();
    return result;
}

Result<void> install_archive(std::string_view archive, const InstallOptions& options) {
    // Two installs at once would both move the same bundle; the second waits
    // and then installs on its own, as if it had come later.
    std::lock_guard<std::mutex> lock(install_mutex());
    return install_locked(archive, options);
}

}  // namespace shell::update
