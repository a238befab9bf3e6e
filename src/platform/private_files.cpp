/*
 * Builds both paths from the folder of the executable that /proc/self/exe links to, or from the
 * current folder when that link cannot be read.
 */
#include "platform/private_files.h"

#include <filesystem>

namespace velmora {

std::vector<std::string> privateFileCandidates(std::string_view name) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::filesystem::path dir = ec ? std::filesystem::path(".") : exe.parent_path();
    return {
        (dir / name).string(),
        (dir / VELMORA_PRIVATE_FILES_SUBDIR / name).lexically_normal().string(),
    };
}

}  // namespace velmora
