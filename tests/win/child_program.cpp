// The process the tests start, probe and end (tests/support/child_win32.cpp).
//
//   kiv_test_child           runs until ended; closes on a polite request
//                            (taskkill without /F sends WM_CLOSE to its window)
//   kiv_test_child ignore    runs until ended by force; ignores WM_CLOSE
//   kiv_test_child exit      exits at once
//   kiv_test_child echo ...  prints each further argument (UTF-8) on a line
//   kiv_test_child stderr    writes one line to standard error only
//   kiv_test_child hold      starts `kiv_test_child ignore`, which inherits
//                            its standard output, prints "grandchild <pid>"
//                            and exits, leaving the grandchild running
//
// Once running it writes one line to standard output, so the starter knows
// its window is there before anyone sends it a request.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

bool g_ignore_close = false;

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      if (g_ignore_close) return 0;
      ::DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

std::string utf8(const wchar_t* wide) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

int start_grandchild(const wchar_t* self) {
  std::wstring line = std::wstring(L"\"") + self + L"\" ignore";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) return 1;
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  std::printf("grandchild %lu\n", static_cast<unsigned long>(info.dwProcessId));
  return 0;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Lines end in LF alone, as the tests expect them.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  const std::wstring_view mode = argc > 1 ? argv[1] : L"run";
  if (mode == L"exit") return 0;
  if (mode == L"echo") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", utf8(argv[i]).c_str());
    return 0;
  }
  if (mode == L"stderr") {
    std::fprintf(stderr, "only on stderr\n");
    return 3;
  }
  if (mode == L"hold") return start_grandchild(argv[0]);
  g_ignore_close = mode == L"ignore";

  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"kiv_test_child";
  ::RegisterClassW(&window_class);
  // A hidden top-level window: the target of a polite termination request.
  HWND window = ::CreateWindowExW(0, L"kiv_test_child", L"kiv test child", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                  nullptr, nullptr, window_class.hInstance, nullptr);

  std::printf("ready\n");
  std::fflush(stdout);

  if (window == nullptr) {
    ::Sleep(INFINITE);
    return 0;
  }
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return 0;
}
