// The check behind RuntimeFolder(), on any path.
#pragma once

#include <string>

namespace platform {

// `path` (no trailing '/') when it is a real folder (not a link) owned by us
// with no group or other access, else empty. With `create`, a missing folder
// is made with mode 0700 first. The result has a trailing '/'.
std::string CheckedPrivateFolder(const std::string& path, bool create);

}  // namespace platform
