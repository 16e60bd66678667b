// Opens a web link of the windows (the header links, the about box) in the
// user's default browser, with the wait cursor meanwhile.
// User-interface thread.
#pragma once

#include <string_view>

#include "platform/FileManager.h"

// Hands an http or https address to the desktop's opener; other schemes and
// the empty text give false and open nothing. `failed` (with `context` as for
// platform::OpenWithDesktop) says when no program could open the page.
bool OpenUrlInBrowser(std::string_view address, QObject* context = nullptr, platform::OpenFailed failed = {});
