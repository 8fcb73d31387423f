// How the kiv process keeps the memory it frees.
//
// Commands that open many SQLite files one after another (list and doctor
// over every perch) allocate and free the same few hundred kilobytes per
// file. The C library would hand that memory back to the system after each
// file and fault it in again for the next: thousands of page faults for a
// list of 1000 perches. The tool keeps it instead; it is a short-lived
// process, so nothing is held for long.
#pragma once

namespace kiv::cli {

// Called once at the start of main(). Does nothing where the C library
// offers no such setting.
void keep_freed_memory();

}  // namespace kiv::cli
