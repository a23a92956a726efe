// A fresh empty folder under the system's temporary folder, removed with
// everything in it when the object goes. Any thread; not shared between threads.
#pragma once

#include <string>

namespace qv::test {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qv-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

}  // namespace qv::test
