// Sets (or, with nullopt, unsets) an environment variable for the object's
// lifetime, then puts back what was there. Main test thread only: the
// environment is the process's.
#pragma once

#include <optional>
#include <string>

namespace qv::test {

class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace qv::test
