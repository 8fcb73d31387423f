// The environment and file-system names on Windows: read through the wide
// APIs and turned into UTF-8 here.
#include <windows.h>

#include <string>
#include <vector>

#include "common/system.hpp"
#include "common/utf8.hpp"
#include "common/win32.hpp"

namespace kiv {
namespace win32 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_high_surrogate(wchar_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(wchar_t c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }

// Encodes one code point in one to four bytes, chosen by its range. Callers must not pass a
// surrogate, which would come out as ill-formed UTF-8. U+20AC takes the three-byte branch and
// gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool is_valid_utf16(std::wstring_view wide) noexcept {
  for (std::size_t i = 0; i < wide.size(); ++i) {
    if (is_high_surrogate(wide[i])) {
      // The bounds test comes first, so a high surrogate in last place fails without a read past
      // the view.
      if (i + 1 >= wide.size() || !is_low_surrogate(wide[i + 1])) return false;
      ++i;
    } else if (is_low_surrogate(wide[i])) {
      return false;
    }
  }
  return true;
}

// Never fails: a surrogate without its partner becomes U+FFFD. A caller that must tell such input
// from good text has to ask is_valid_utf16 first, as env_text does.
std::string to_utf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const wchar_t c = wide[i];
    if (is_high_surrogate(c) && i + 1 < wide.size() && is_low_surrogate(wide[i + 1])) {
      const char32_t hi = static_cast<char32_t>(c) - 0xD800;
      const char32_t lo = static_cast<char32_t>(wide[i + 1]) - 0xDC00;
      // Each half carries ten bits of the value above 0x10000: D83D DE00 gives hi 0x3D and lo
      // 0x200, hence 0x10000 + 0xF400 + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((hi << 10) | lo));
      ++i;
    } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, static_cast<char32_t>(c));
    }
  }
  return out;
}

std::wstring to_wide(std::string_view utf8) {
  // After repair every sequence is well formed, so decoding needs no checks.
  const std::string text = sanitize_utf8(utf8);
  std::wstring out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    char32_t cp = 0;
    std::size_t n = 1;
    // A lead byte is never 0x80..0xBF in repaired text, so anything below 0xE0 here starts a
    // two-byte sequence.
    if (b0 < 0x80) {
      cp = b0;
    } else if (b0 < 0xE0) {
      cp = b0 & 0x1F;
      n = 2;
    } else if (b0 < 0xF0) {
      cp = b0 & 0x0F;
      n = 3;
    } else {
      cp = b0 & 0x07;
      n = 4;
    }
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      // The reverse of the joining in to_utf8: 0x1F600 leaves 0xF600, whose upper ten bits give
      // D83D and lower ten DE00.
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (cp >> 10));
      out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
  }
  return out;
}

}  // namespace win32

std::string EnvError::describe(std::string_view name) const {
  if (kind == Kind::Absent) return std::string(name) + " is not set";
  return std::string(name) + " is not valid Unicode: \"" + raw + "\"";
}

Result<std::string, EnvError> env_text(const char* name) {
  const std::wstring wide_name = win32::to_wide(name);
  std::vector<wchar_t> buffer(256);
  // Loops because the value may grow between two calls. The last error is cleared in each round,
  // so that a code left by an earlier call cannot make an empty value look absent.
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      // Zero is both "absent" and "set to the empty text".
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return unexpected(EnvError{EnvError::Kind::Absent, {}});
      return std::string();
    }
    // On success n leaves out the terminating null, so it is below the buffer size: 255 units fit
    // the first buffer, while 256 units return 257 and lead to another round.
    if (n < buffer.size()) {
      const std::wstring_view value(buffer.data(), n);
      if (!win32::is_valid_utf16(value)) {
        return unexpected(EnvError{EnvError::Kind::NotUnicode, win32::to_utf8(value)});
      }
      return win32::to_utf8(value);
    }
    buffer.resize(n);  // n counts the terminating null when the buffer was short
  }
}

void set_env(const char* name, const std::optional<std::string>& value) {
  const std::wstring wide_name = win32::to_wide(name);
  if (value) {
    ::SetEnvironmentVariableW(wide_name.c_str(), win32::to_wide(*value).c_str());
  } else {
    ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
  }
}

std::string path_text(const std::filesystem::path& path) {
  // Works on a copy, since make_preferred changes the path in place.
  std::filesystem::path preferred = path;
  preferred.make_preferred();
  return win32::to_utf8(preferred.native());
}

std::filesystem::path text_path(std::string_view text) { return std::filesystem::path(win32::to_wide(text)); }

std::FILE* open_c_file(const std::filesystem::path& path, const char* mode) {
  // The mode is ASCII.
  const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(path.c_str(), wide_mode.c_str());
}

std::string os_error_text(const std::error_code& ec) {
  std::string message;
  // Only values of the system category are Windows error codes. A value of another category, such
  // as an errno, would fetch the text of an unrelated error.
  if (ec.category() == std::system_category()) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text and stores its address
    // here, hence the cast of &buffer below; the text must be released with LocalFree.
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(ec.value()), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n != 0 && buffer != nullptr) {
      message = win32::to_utf8(std::wstring_view(buffer, n));
      ::LocalFree(buffer);
    }
    // System messages tend to end in a period and a line break, which would separate them from the
    // code appended below: "Access is denied.\r\n" becomes "Access is denied (os error 5)".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.')) {
      message.pop_back();
    }
  }
  // Covers other categories and codes for which the system has no text.
  if (message.empty()) message = ec.message();
  return message + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace kiv
