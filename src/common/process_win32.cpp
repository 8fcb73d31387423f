// Process probe and termination on Windows: `tasklist` and `taskkill` run as
// child processes with empty standard input and both outputs captured.
#include <windows.h>

#include <optional>
#include <string>
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "common/process.hpp"
#include "common/win32.hpp"

namespace kiv {
namespace win32 {

std::wstring quote_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  // Backslashes are literal except before a quote (or the closing quote),
  // where each must be doubled; a quote inside is written as \".
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      out += L'"';
    } else {
      out.append(backslashes, L'\\');
      out += c;
    }
    backslashes = 0;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring command_line(std::wstring_view program, const std::vector<std::string>& arguments) {
  // The program name is split by simpler rules (no escapes): plain quotes
  // are enough, and a file name cannot contain a quote.
  std::wstring line;
  if (program.find_first_of(L" \t") != std::wstring_view::npos) {
    line = L"\"" + std::wstring(program) + L"\"";
  } else {
    line = std::wstring(program);
  }
  for (const auto& argument : arguments) {
    line += L' ';
    line += quote_argument(to_wide(argument));
  }
  return line;
}

namespace {

std::wstring module_folder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  const auto slash = buffer.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : buffer.substr(0, slash);
}

template <typename Getter>
std::wstring folder_from(Getter get) {
  wchar_t buffer[MAX_PATH + 1];
  const UINT n = get(buffer, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return {};
  return std::wstring(buffer, n);
}

std::wstring path_variable() {
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD m = ::GetEnvironmentVariableW(L"PATH", value.data(), n);
  if (m == 0 || m >= n) return {};
  value.resize(m);
  return value;
}

bool is_absolute_folder(std::wstring_view folder) {
  // "C:\..." or "\\server\share\...". Relative entries would resolve against
  // the current directory, which is never searched.
  if (folder.size() >= 3 && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/')) return true;
  return folder.size() >= 2 && (folder[0] == L'\\' || folder[0] == L'/') && (folder[1] == L'\\' || folder[1] == L'/');
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::wstring find_program(std::wstring_view file_name) {
  std::vector<std::wstring> folders;
  folders.push_back(module_folder());
  folders.push_back(folder_from([](wchar_t* b, UINT n) { return ::GetSystemDirectoryW(b, n); }));
  folders.push_back(folder_from([](wchar_t* b, UINT n) { return ::GetWindowsDirectoryW(b, n); }));
  const std::wstring path = path_variable();
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring entry = path.substr(start, end - start);
    if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') entry = entry.substr(1, entry.size() - 2);
    folders.push_back(std::move(entry));
    start = end + 1;
  }
  for (auto& folder : folders) {
    if (folder.empty() || !is_absolute_folder(folder)) continue;
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    std::wstring candidate = folder + std::wstring(file_name);
    if (is_file(candidate)) return candidate;
  }
  return {};
}

namespace {

// An owned kernel handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const noexcept { return h_; }
  HANDLE* out() noexcept { return &h_; }
  explicit operator bool() const noexcept { return h_ != nullptr; }
  void reset() noexcept {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// An attribute list that lets the child inherit exactly the given handles.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A pipe whose write end the child inherits; the read end stays here.
struct Pipe {
  Handle read;
  Handle write;
  bool open() {
    if (!::CreatePipe(read.out(), write.out(), nullptr, 1 << 16)) return false;
    return ::SetHandleInformation(write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0;
  }
};

// Appends what the pipe holds right now, without blocking. True when
// anything was read.
bool read_available(HANDLE pipe, std::string& into) {
  bool any = false;
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return any;
    std::string chunk(available, '\0');
    DWORD got = 0;
    if (!::ReadFile(pipe, chunk.data(), available, &got, nullptr) || got == 0) return any;
    into.append(chunk.data(), got);
    any = true;
  }
}

}  // namespace

std::optional<Captured> run_captured(const std::wstring& program, const std::vector<std::string>& arguments,
                                     unsigned long creation_flags) {
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  Handle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  Pipe out;
  Pipe err;
  if (!null_input || !out.open() || !err.open()) return std::nullopt;

  InheritList inherit({null_input.get(), out.write.get(), err.write.get()});
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = out.write.get();
  startup.StartupInfo.hStdError = err.write.get();
  startup.lpAttributeList = inherit.get();
  DWORD flags = creation_flags;
  if (inherit.get() != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;

  std::wstring line = command_line(program, arguments);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
    return std::nullopt;
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // Only the child holds the write ends now.
  null_input.reset();
  out.write.reset();
  err.write.reset();

  Captured captured;
  for (;;) {
    const bool any = read_available(out.read.get(), captured.out) | read_available(err.read.get(), captured.err);
    if (::WaitForSingleObject(process.get(), any ? 0 : 5) == WAIT_OBJECT_0) {
      // The child is gone: take what it left in the pipes.
      while (read_available(out.read.get(), captured.out) | read_available(err.read.get(), captured.err)) {
      }
      break;
    }
  }
  return captured;
}

}  // namespace win32

namespace {

// Runs a Windows tool by name; its standard output, or nothing when it cannot
// be started. Standard error is captured (so nothing reaches the console) and
// dropped.
std::optional<std::string> run_tool(std::wstring_view file_name, const std::vector<std::string>& arguments,
                                    DWORD creation_flags) {
  const std::wstring program = win32::find_program(file_name);
  if (program.empty()) return std::nullopt;
  auto captured = win32::run_captured(program, arguments, creation_flags);
  if (!captured) return std::nullopt;
  return std::move(captured->out);
}

}  // namespace

bool is_process_alive(Pid pid) {
  const auto output = run_tool(L"tasklist.exe", tasklist_arguments(pid), CREATE_NO_WINDOW);
  if (!output) return false;
  return tasklist_output_says_alive(*output, pid);
}

void request_termination(Pid pid) { (void)run_tool(L"taskkill.exe", taskkill_arguments(pid, false), 0); }

void force_termination(Pid pid) { (void)run_tool(L"taskkill.exe", taskkill_arguments(pid, true), 0); }

std::optional<SystemTime> process_start_time(Pid pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return std::nullopt;
  // An ended process can still be opened while a handle to it is held.
  FILETIME created{}, exited{}, kernel{}, user{};
  const BOOL ok = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
                  ::GetProcessTimes(process, &created, &exited, &kernel, &user);
  ::CloseHandle(process);
  if (!ok) return std::nullopt;
  // 100 ns units since 1601-01-01 UTC; the Unix epoch is 11644473600 s later.
  const std::uint64_t units = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  constexpr std::uint64_t kEpoch = 116444736000000000ULL;
  if (units < kEpoch) return std::nullopt;
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(duration<std::uint64_t, std::ratio<1, 10000000>>(units - kEpoch)));
}

// taskkill names the process by its id alone: the check and the signals are
// not tied to one process object here, so an id reused in the moment between
// them is not caught.
std::optional<std::string> process_name(Pid) { return std::nullopt; }

// Only the recorded process is ended here, best effort: an agent started
// outside kiv belongs to no job object kiv could close, and taskkill's /T
// would follow parent ids, which Windows reuses without notice. `left` is
// not looked at (a probe starts a process of its own, and an ended process
// can linger in its answer for a moment).
std::vector<StoppedTree> stop_recorded_trees(const std::vector<RecordedProcess>& processes) {
  std::vector<StoppedTree> trees;
  for (const RecordedProcess& process : processes) {
    StoppedTree tree{process.pid, false, false, {}, {}};
    if (is_recorded_process_alive(process.pid, process.recorded_at)) {
      request_termination(process.pid);
      tree.signalled = true;
    }
    trees.push_back(std::move(tree));
  }
  if (std::none_of(trees.begin(), trees.end(), [](const StoppedTree& t) { return t.signalled; })) return trees;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (const auto& tree : trees) {
    if (tree.signalled) force_termination(tree.pid);
  }
  return trees;
}

std::vector<Pid> kill_recorded_processes(const std::vector<RecordedProcess>& processes) {
  std::vector<Pid> signalled;
  for (const auto& tree : stop_recorded_trees(processes)) {
    if (tree.signalled) signalled.push_back(tree.pid);
  }
  return signalled;
}

bool request_recorded_termination(Pid pid, std::optional<SystemTime> recorded_at) {
  if (!is_recorded_process_alive(pid, recorded_at)) return false;
  request_termination(pid);
  return true;
}

bool kill_recorded_process(Pid pid, std::optional<SystemTime> recorded_at) {
  return !kill_recorded_processes({RecordedProcess{pid, recorded_at}}).empty();
}

}  // namespace kiv
