// Included ahead of every file of the tool (see src/CMakeLists.txt), before
// CLI11's headers.
//
// libstdc++ before GCC 13 constructs the standard streams (std::cout and
// the rest, and with them the classic locale) at start-up in every program
// one of whose files includes <iostream>, as CLI11's headers do: about
// 0.15 ms of CPU and 20 page faults at every start, paid also by the hooks
// and `kiv --version`, which never use a stream. Here <iostream> counts as
// included: its declarations, without the object that constructs the
// streams. The tool constructs them itself (std::ios_base::Init, see
// main.cpp) before CLI11 may write to them. Other libraries and GCC 13's
// libstdc++ leave this header empty.
#pragma once

#include <version>  // which standard library, and its release

#if defined(__GLIBCXX__) && !defined(_GLIBCXX_IOSTREAM) && defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE < 13
#include <istream>
#include <ostream>

#define _GLIBCXX_IOSTREAM 1

namespace std {
extern istream cin;
extern ostream cout;
extern ostream cerr;
extern ostream clog;
extern wistream wcin;
extern wostream wcout;
extern wostream wcerr;
extern wostream wclog;
}  // namespace std
#endif
