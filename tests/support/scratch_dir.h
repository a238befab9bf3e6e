// A private folder for one test under /tmp, removed with all it holds when
// the test's fixture goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace velmora::test {

class ScratchDir {
public:
    // /tmp/velmora-<tag>-XXXXXX; path() is empty when it could not be made.
    explicit ScratchDir(const std::string& tag) {
        std::string name = "/tmp/velmora-" + tag + "-XXXXXX";
        if (::mkdtemp(name.data()) != nullptr) path_ = name;
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace velmora::test
