// Opens a web link of the windows (the header links, the about box) in the
// user's default browser, with the wait cursor meanwhile.
// User-interface thread.
#pragma once

#include <string_view>

// Opens an http or https address in the default browser; other schemes and
// the empty text give false.
bool OpenUrlInBrowser(std::string_view address);
