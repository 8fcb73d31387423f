#include "kiv/init.hpp"

#include <system_error>

#include "common/kivery.hpp"
#include "common/system.hpp"
#include "kiv/doctor.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Makes `dir` (and, first, its missing parents up to and including `top`'s
// parent chain) a directory; appends what it made to `created`. Directories
// at or below `top` are made owner-only.
Result<void, std::string> make_dir(const fs::path& dir, const fs::path& top, std::vector<fs::path>& created) {
  std::error_code ec;
  const auto status = fs::status(dir, ec);
  if (fs::is_directory(status)) return {};
  if (fs::exists(status)) return unexpected(path_text(dir) + " exists and is not a directory");

  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = make_dir(dir.parent_path(), top, created);
    if (!parent) return parent;
  }
  if (!fs::create_directory(dir, ec)) {
    // Another process may have made it meanwhile.
    if (fs::is_directory(fs::status(dir, ec))) return {};
    return unexpected("cannot create " + path_text(dir) + ": " + os_error_text(ec));
  }
  const auto rel = dir.lexically_relative(top);
  const bool inside = !rel.empty() && *rel.begin() != "..";
  if (inside) {
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return unexpected("cannot make " + path_text(dir) + " owner-only: " + os_error_text(ec));
  }
  created.push_back(dir);
  return {};
}

}  // namespace

Result<InitOutcome, std::string> init_workspace() {
  InitOutcome outcome;
  outcome.workspace = vantle_path();
  const fs::path& root = outcome.workspace;
  auto made = make_dir(root, root, outcome.created);
  if (!made) return unexpected(std::move(made.error()));
  for (const std::string_view name : kVantleLayoutDirs) {
    made = make_dir(join(root, name), root, outcome.created);
    if (!made) return unexpected(std::move(made.error()));
  }
  return outcome;
}

}  // namespace kiv
