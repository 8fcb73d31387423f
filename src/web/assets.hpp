// The page, its script and its styles, built into the program (one file per
// asset: page_html.cpp, page_script.cpp, page_styles.cpp). The page loads
// nothing else: no font, no library, nothing from the network.
#pragma once

#include <string_view>

namespace kiv::web {

// The HTML; "{{TOKEN}}" stands where the server puts the token.
std::string_view page_html();
std::string_view page_script();
std::string_view page_styles();

}  // namespace kiv::web
