# SQLite::SQLite3: SQLite compiled from the pinned amalgamation
# (scripts/fetch-sqlite-amalgamation, checked against its SHA-256) into a
# static library of kiv's own, on every platform. With -DKIV_SYSTEM_SQLITE=ON
# (native builds only) the system's libsqlite3 is used instead, for
# distribution packagers; CI builds that configuration and runs the storage
# tests on it (scripts/test).
#
# Why our own copy: the library then behaves the same on Linux and Windows,
# the loader has one shared library fewer to map and relocate at every start
# of the tool, and the compile-time options below leave out what kiv never
# uses. Every file stays an ordinary SQLite database: stock SQLite programs
# read and write what we write (the format tests run the sqlite3 program).
set(KIV_SQLITE_AMALGAMATION_DIR
    "${PROJECT_SOURCE_DIR}/third_party/downloads/sqlite-amalgamation-3520000"
    CACHE PATH "Folder holding SQLite's sqlite3.c and sqlite3.h (scripts/fetch-sqlite-amalgamation)")

if(NOT EXISTS "${KIV_SQLITE_AMALGAMATION_DIR}/sqlite3.c"
   OR NOT EXISTS "${KIV_SQLITE_AMALGAMATION_DIR}/sqlite3.h")
  message(FATAL_ERROR
    "SQLite's amalgamation was not found in ${KIV_SQLITE_AMALGAMATION_DIR}.\n"
    "Run scripts/fetch-sqlite-amalgamation first (scripts/build does), set KIV_SQLITE_AMALGAMATION_DIR, "
    "or build against the system's SQLite with -DKIV_SYSTEM_SQLITE=ON.")
endif()

enable_language(C)
add_library(kiv_sqlite3 STATIC "${KIV_SQLITE_AMALGAMATION_DIR}/sqlite3.c")
target_include_directories(kiv_sqlite3 SYSTEM PUBLIC "$<BUILD_INTERFACE:${KIV_SQLITE_AMALGAMATION_DIR}>")
# The options SQLite recommends for an application that owns its copy
# (sqlite.org/compile.html, "Recommended Compile-time Options"), each kept
# only where kiv uses nothing it removes. bench/sqlite-options measures them
# (docs/performance.md): against SQLite's defaults the whole set saves about
# 2 % per connection and 11 % on an insert; leaving the extra modules out
# saves 8 to 10 % per connection and 570 KiB of code; each other option
# alone is within the noise of a run.
target_compile_definitions(kiv_sqlite3 PRIVATE
  # Multi-thread mode: no mutex on each connection (kiv's connections live on
  # one thread for one operation and are opened NOMUTEX anyway), while a
  # library user may still call the commands from several threads at once,
  # each with connections of its own. Serialized mode (1) only adds a mutex
  # to every call; single-thread mode (0) would make concurrent calls unsafe.
  SQLITE_THREADSAFE=2
  # Double-quoted strings are identifiers only: a misspelt column name is an
  # error instead of silently a string.
  SQLITE_DQS=0
  # No global memory statistics: they take a global mutex on every
  # allocation and kiv never reads them.
  SQLITE_DEFAULT_MEMSTATUS=0
  # LIKE on a BLOB does not convert it to text first (kiv runs no LIKE).
  SQLITE_LIKE_DOESNT_MATCH_BLOBS
  # No expression depth tracking: kiv's statements are fixed and small.
  SQLITE_MAX_EXPR_DEPTH=0
  # Left out: loadable extensions (nothing to load, and no code path that
  # could load one), deprecated interfaces, shared cache, progress callbacks,
  # column declared types. The full-text (FTS3/FTS5), R*Tree, geopoly and
  # session modules are not compiled either: the amalgamation builds them
  # only when asked to (SQLITE_ENABLE_*), and this list does not ask.
  SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_OMIT_DEPRECATED
  SQLITE_OMIT_SHARED_CACHE
  SQLITE_OMIT_PROGRESS_CALLBACK
  SQLITE_OMIT_DECLTYPE
  # Temporary values on the stack rather than the heap where SQLite can.
  SQLITE_USE_ALLOCA
  # No page cache allocated ahead: by default every connection takes memory
  # for 20 pages at once and writes a header into each, so a fresh process
  # faults in about 90 KiB for a connection that reads two or three pages.
  # Pages are allocated as they are read instead. A hook with a message
  # pending went from 244 to 172 page faults and about 8 % less CPU, and so
  # did a send (perf stat, 40 runs each).
  SQLITE_DEFAULT_PCACHE_INITSZ=0)
if(NOT WIN32)
  target_compile_definitions(kiv_sqlite3 PRIVATE
    # What SQLite's own configure script finds on Linux and the amalgamation
    # cannot assume: without HAVE_FDATASYNC every commit's sync becomes an
    # fsync, which also writes the file's times (Debian's libsqlite3 uses
    # fdatasync, so this keeps the two alike on every flush).
    HAVE_FDATASYNC=1
    HAVE_LOCALTIME_R=1
    HAVE_GMTIME_R=1
    HAVE_USLEEP=1)
  # Not exported from an executable: a program that also loads the system's
  # libsqlite3 (the benchmark's baselines do) keeps the two apart.
  set_target_properties(kiv_sqlite3 PROPERTIES C_VISIBILITY_PRESET hidden)
endif()
# Third-party code: built as released, without the project's warning switches.
target_compile_options(kiv_sqlite3 PRIVATE -w)
if(NOT WIN32)
  find_package(Threads REQUIRED)
  target_link_libraries(kiv_sqlite3 PUBLIC Threads::Threads m)
endif()
add_library(SQLite::SQLite3 ALIAS kiv_sqlite3)
