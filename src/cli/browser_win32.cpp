/*
 * Hands the URL straight to the shell, so the returned object owns no directory and only its being
 * non-null matters.
 */
#include "cli/browser.hpp"

#include <windows.h>
#include <shellapi.h>

#include "common/win32.hpp"

namespace kiv::cli {

OpenedPage::~OpenedPage() = default;

std::unique_ptr<OpenedPage> open_in_browser(const std::string& url) {
  const std::wstring wide = win32::to_wide(url);
  const auto result = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success as a value above 32.
  if (result <= 32) return nullptr;
  return std::make_unique<OpenedPage>(std::filesystem::path());
}

std::string machine_name() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // The size goes in as the capacity with the terminator and comes back as the length without it.
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(name, &size)) return {};
  return win32::to_utf8(std::wstring_view(name, size));
}

}  // namespace kiv::cli
