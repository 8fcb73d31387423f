#include "cli/browser.hpp"

#include <windows.h>
#include <shellapi.h>

#include "common/win32.hpp"

namespace kiv::cli {

bool open_in_browser(const std::string& url) {
  const std::wstring wide = win32::to_wide(url);
  const auto result = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;
}

std::string machine_name() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(name, &size)) return {};
  return win32::to_utf8(std::wstring_view(name, size));
}

}  // namespace kiv::cli
