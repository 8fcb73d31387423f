#include "cli/process_memory.hpp"

namespace kiv::cli {

// The Windows heap keeps freed blocks for reuse on its own.
void keep_freed_memory() {}

}  // namespace kiv::cli
