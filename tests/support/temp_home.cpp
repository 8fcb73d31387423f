/*
 * Gives each test a private directory to act as its home, and helpers that build files below it.
 * The fixture's member order matters: the directory exists before the two overrides that point at
 * it. Destruction runs in reverse, so both variables have their old values back before the tree is
 * deleted.
 */
#include "support/temp_home.hpp"

#include <fstream>
#include <random>

#include "common/kivery.hpp"
#include "common/system.hpp"

namespace kiv::test {

TempDir::TempDir() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("kiv-test-" + std::to_string(gen()));
    std::error_code ec;
    // False for a name that already exists, so a directory is adopted only if this call created
    // it.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = std::filesystem::canonical(candidate);
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Undo permission changes a test may have made before removing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  auto current = env_text(name);
  // An unset variable leaves old_ empty, and the destructor passes that on.
  if (current) old_ = *current;
  set_env(name, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_.c_str(), old_); }

TempHomeTest::TempHomeTest()
    : home_("HOME", path_text(dir_.path())), profile_("USERPROFILE", path_text(dir_.path())) {}

TempHomeTest::~TempHomeTest() = default;

std::filesystem::path TempHomeTest::make_perch(std::string_view id) {
  auto p = join(kivery(), id);
  std::filesystem::create_directories(p);
  return p;
}

void TempHomeTest::write(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The pid arguments are pasted in verbatim: 4242 becomes a JSON number, "4242" with its quotes a
// JSON string.
std::string TempHomeTest::descriptor(std::string_view state, std::string_view pid_json,
                                     std::string_view parent_pid_json) {
  std::string s = "{\"kiv_id\":\"a\",\"started\":\"2026-01-01T00:00:00Z\",\"mode\":\"m\",";
  if (!pid_json.empty()) s += "\"pid\":" + std::string(pid_json) + ",";
  s += "\"session_id\":\"s\",\"state\":\"" + std::string(state) + "\"";
  if (!parent_pid_json.empty()) s += ",\"parent_pid\":" + std::string(parent_pid_json);
  s += "}";
  return s;
}

}  // namespace kiv::test
