// python.exe for tests under Wine: runs a Linux Python interpreter through raw
// Linux system calls and waits for it (see README.md).
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// x86-64 Linux system calls, past Wine.
enum : long long {
  kRead = 0, kOpen = 2, kClose = 3, kDup2 = 33, kUnlink = 87, kReadlink = 89, kFork = 57, kExecve = 59, kExit = 60,
  kWait4 = 61, kChdir = 80, kPrctl = 157, kPipe2 = 293, kCloseRange = 436
};
// A raw system call reports failure as the negated errno in its return value, so EINTR (4) arrives
// as -4.
constexpr long long kEintr = -4;
constexpr long long kPrSetPdeathsig = 1;
constexpr long long kSigkill = 9;

// The kernel takes a fourth argument in r10, not in rcx as a C call does, because the syscall
// instruction itself overwrites rcx and r11. The "memory" clobber matters since buffers are passed
// as plain integers: without it the compiler could assume that a read leaves them unchanged.
long long Sys(long long n, long long a = 0, long long b = 0, long long c = 0, long long d = 0) {
  long long ret;
  register long long r10 __asm__("r10") = d;
  __asm__ volatile("syscall" : "=a"(ret) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return ret;
}
template <typename T>
long long P(T* p) { return static_cast<long long>(reinterpret_cast<std::uintptr_t>(p)); }

std::string Utf8(const std::wstring& w) {
  // WideCharToMultiByte rejects a length of zero, so empty text is answered here. The explicit
  // lengths keep a terminator out of the result.
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring Env(const wchar_t* name) {
  std::vector<wchar_t> buffer(32768);
  const DWORD n = GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
  // On success the count leaves out the terminator; a count as large as the buffer means the value
  // did not fit. Unset, empty and too long all give an empty string.
  return n == 0 || n >= buffer.size() ? std::wstring() : std::wstring(buffer.data(), n);
}

// The separator is required: "C:\x" and "C:/x" qualify, while "C:", "C:x" and "--dir=C:\x" do not
// and are passed on as they are.
bool IsDosPath(const std::wstring& s) {
  return s.size() >= 3 && iswalpha(s[0]) && s[1] == L':' && (s[2] == L'\\' || s[2] == L'/');
}

// "a/b/../c" -> "a/c" for an absolute path.
std::string Lexical(const std::string& path) {
  std::vector<std::string> parts;
  // Starts after the leading slash. "/a/b/../c" collects a and b, drops b at "..", then adds c,
  // giving "/a/c"; a ".." at the root has nothing to drop and is ignored.
  for (size_t at = 1, end; at <= path.size(); at = end + 1) {
    end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// Wine names drive folders "dosdevices/c:", a link; Python refuses paths with
// a ':' in them, so the link is followed.
std::string FollowDriveLink(const std::string& path) {
  const size_t at = path.find("/dosdevices/");
  if (at == std::string::npos) return path;
  // 12 is the length of "/dosdevices/", so this is the index of the drive letter. For
  // "/w/dosdevices/c:/x" it is 14, the link is "/w/dosdevices/c:" and the rest is "/x".
  const size_t drive = at + 12;
  if (path.size() < drive + 2 || path[drive + 1] != ':') return path;
  const std::string link = path.substr(0, drive + 2), rest = path.substr(drive + 2);
  char target[4096];
  // readlink writes no terminator, so the returned length alone bounds the target.
  const long long n = Sys(kReadlink, P(link.c_str()), P(target), sizeof target - 1);
  if (n <= 0) return path;
  const std::string to(target, static_cast<size_t>(n));
  // A relative target counts from the folder that holds the link: "../drive_c" gives
  // "/w/dosdevices/../drive_c/x", which Lexical shortens to "/w/drive_c/x".
  return Lexical((to.front() == '/' ? to : path.substr(0, drive) + to) + rest);
}

// Wine's own translation of a Windows path; the text unchanged when it has none.
std::string Unix(const std::wstring& dos) {
  using Fn = char*(CDECL*)(const wchar_t*);
  // Looked up once, at run time, because Wine's kernel32 has this export and Windows' own does
  // not.
  static const Fn toUnix = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (toUnix == nullptr) return Utf8(dos);
  char* raw = toUnix(dos.c_str());
  if (raw == nullptr) return Utf8(dos);
  std::string path(raw);
  // Wine allocates the name on the process heap, so it is copied into a string first and then
  // freed with HeapFree.
  HeapFree(GetProcessHeap(), 0, raw);
  return FollowDriveLink(path);
}

std::wstring Lower(std::wstring s) {
  for (auto& c : s) c = towlower(c);
  return s;
}

// The Linux environment this process was started with (NAME=VALUE entries).
std::vector<std::string> LinuxEnvironment() {
  std::vector<std::string> out;
  const long long fd = Sys(kOpen, P("/proc/self/environ"), 0);
  if (fd < 0) return out;
  std::string all;
  char buffer[4096];
  for (;;) {
    const long long n = Sys(kRead, fd, P(buffer), sizeof buffer);
    if (n == kEintr) continue;
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  Sys(kClose, fd);
  for (size_t at = 0, end; at < all.size(); at = end + 1) {
    end = all.find('\0', at);
    // Entries are separated by NUL bytes; a last one without its terminator still counts.
    if (end == std::string::npos) end = all.size();
    if (end > at) out.push_back(all.substr(at, end - at));
  }
  return out;
}

// Builds the child's environment from the Windows one, translating values that are drive paths.
// PATH, HOME, TEMP and TMP are taken from the Linux environment when it has them, since a Linux
// program needs the Linux values.
std::vector<std::string> ChildEnvironment() {
  const std::vector<std::string> linux = LinuxEnvironment();
  const auto linuxValue = [&](const std::string& name) -> const std::string* {
    for (const auto& e : linux) {
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') return &e;
    }
    return nullptr;
  };
  std::vector<std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  // The block is a run of NUL-terminated strings closed by an empty one.
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    const std::wstring entry(p);
    const size_t eq = entry.find(L'=');
    // Windows keeps per-drive current folders in entries such as "=C:=C:\dir"; these have no
    // usable name and are left out.
    if (eq == 0 || eq == std::wstring::npos) continue;
    const std::wstring name = entry.substr(0, eq), value = entry.substr(eq + 1);
    const std::wstring lower = Lower(name);
    if (lower == L"path" || lower == L"home" || lower == L"temp" || lower == L"tmp") {
      // Linux names are case-sensitive, so Windows' "Path" is looked up as "PATH"; the other three
      // are looked up in the spelling they have here.
      if (const std::string* own = linuxValue(Utf8(lower == L"path" ? L"PATH" : name))) {
        env.push_back(*own);
        continue;
      }
    }
    env.push_back(Utf8(name) + "=" + (IsDosPath(value) ? Unix(value) : Utf8(value)));
    // The worker package finds the add-in's folders under this name on Linux.
    if (lower == L"localappdata" && IsDosPath(value)) env.push_back("OMBREL_LOCALAPPDATA=" + Unix(value));
  }
  FreeEnvironmentStringsW(block);
  return env;
}

std::wstring Parent(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring SelfPath() {
  std::vector<wchar_t> buffer(32768);
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  return std::wstring(buffer.data(), n);
}

// A copy in <venv>\Scripts runs the environment's own interpreter.
std::string Interpreter(const std::wstring& self) {
  // For "C:\v\Scripts\python.exe" scripts is "C:\v\Scripts", venv is "C:\v" and folder is
  // "Scripts". With a pyvenv.cfg in "C:\v", the result is that folder's Linux path plus
  // "/bin/python3".
  const std::wstring scripts = Parent(self), venv = Parent(scripts);
  const size_t slash = scripts.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? scripts : scripts.substr(slash + 1);
  if (Lower(folder) == L"scripts" && GetFileAttributesW((venv + L"\\pyvenv.cfg").c_str()) != INVALID_FILE_ATTRIBUTES) {
    return Unix(venv) + "/bin/python3";
  }
  const std::wstring other = Env(L"OMBREL_PYTHON_SHIM_INTERPRETER");
  // The override is used without translation, so it has to be a Linux path already.
  return other.empty() ? std::string("/usr/bin/python3") : Utf8(other);
}

// Appends the current folder, a tab and the full command line to the log, if one is named. A log
// that cannot be opened is passed over, so logging does not stop the run.
void Record(const std::wstring& folder) {
  const std::wstring log = Env(L"OMBREL_PYTHON_SHIM_LOG");
  if (log.empty()) return;
  const std::string line = Utf8(folder) + "\t" + Utf8(GetCommandLineW()) + "\n";
  HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

// Writes to this process's standard output, when it has one.
void Print(const char* data, size_t size) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(out, data, static_cast<DWORD>(size), &written, nullptr);
}

// Runs the Linux program with its standard output and error passed on to
// this process's standard output, and returns its exit code.
int Run(const std::string& program, std::vector<std::string> args, const std::vector<std::string>& env,
        const std::string& folder) {
  // execve wants null-terminated arrays of pointers. They point into args and envCopy, which must
  // stay unchanged until the fork; everything is built before it because the child may not
  // allocate.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string folderCopy = folder, programCopy = program;
  int output[2] = {-1, -1};
  if (Sys(kPipe2, P(output), 0) != 0) return 126;
  const long long pid = Sys(kFork);
  if (pid == 0) {
    // Only system calls from here: the child ends with this process.
    Sys(kPrctl, kPrSetPdeathsig, kSigkill);
    Sys(kChdir, P(folderCopy.data()));
    Sys(kDup2, output[1], 1);
    Sys(kDup2, output[1], 2);
    // Closes the pipe's own descriptors and those inherited from Wine. It has to follow the two
    // dup2 calls, which still need output[1].
    Sys(kCloseRange, 3, 0xffffffffLL, 0);
    Sys(kExecve, P(programCopy.data()), P(argv.data()), P(envp.data()));
    // Reached when execve failed, as it does not return on success; 127 is the shell's code for a
    // command that could not be run.
    Sys(kExit, 127);
  }
  // The parent's copy of the write end must go, or the read loop below would never see the end of
  // the output.
  Sys(kClose, output[1]);
  if (pid < 0) {
    Sys(kClose, output[0]);
    return 126;
  }
  char buffer[4096];
  for (;;) {
    const long long n = Sys(kRead, output[0], P(buffer), sizeof buffer);
    if (n == kEintr) continue;
    if (n <= 0) break;
    Print(buffer, static_cast<size_t>(n));
  }
  Sys(kClose, output[0]);
  int status = 0;
  // The wait comes after the output is drained: a child blocked on a full pipe would otherwise
  // never exit.
  for (;;) {
    const long long r = Sys(kWait4, pid, P(&status), 0, 0);
    if (r == kEintr) continue;
    if (r != pid) return 125;
    break;
  }
  // The low seven bits hold the ending signal, the next byte the exit code: status 0x0300 returns
  // 3, and a child killed by signal 9 returns 137.
  if ((status & 0x7f) == 0) return (status >> 8) & 0xff;
  return 128 + (status & 0x7f);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<wchar_t> cwd(32768);
  // The returned length has no terminator, so resizing to it leaves just the path.
  cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
  const std::wstring folder(cwd.begin(), cwd.end());
  // Comes before the version answer, so that version queries are logged too.
  Record(folder);

  // A chosen version instead of the interpreter's own.
  const std::wstring version = Env(L"OMBREL_PYTHON_SHIM_VERSION");
  if (!version.empty() && std::wstring(wargv[argc - 1]) == L"--version") {
    const std::string line = "Python " + Utf8(version) + "\n";
    Print(line.data(), line.size());
    return 0;
  }
  const std::wstring findLinks = Env(L"OMBREL_PYTHON_SHIM_FIND_LINKS");

  const std::wstring self = SelfPath();
  const std::string interpreter = Interpreter(self);
  // The interpreter's path is also the child's argv[0]; the shim's own wargv[0] is not passed on.
  std::vector<std::string> args{interpreter};
  std::wstring venv;
  for (int i = 1; i < argc; ++i) {
    const std::wstring a = wargv[i];
    args.push_back(IsDosPath(a) ? Unix(a) : Utf8(a));
    // The option goes straight after the subcommand: "-m pip install x" becomes "-m pip install
    // --find-links <folder> x".
    if (a == L"install" && !findLinks.empty() && i >= 2 && std::wstring(wargv[i - 1]) == L"pip") {
      // Wheels for this interpreter beside those the add-in carries for Windows.
      args.push_back("--find-links");
      args.push_back(IsDosPath(findLinks) ? Unix(findLinks) : Utf8(findLinks));
    }
    if ((a == L"venv" || a == L"virtualenv") && i >= 2 && std::wstring(wargv[i - 1]) == L"-m") {
      // A clean environment, as on a user's machine (none of Debian's
      // packages visible), and no links: deleting a link from the Windows
      // side deletes what it points to.
      args.push_back("--copies");
      // The last argument is taken as the new environment's folder, so callers must put it at the
      // end. With nothing after the module name, the steps after the run are skipped.
      if (i + 1 < argc) venv = wargv[argc - 1];
    }
  }
  LocalFree(wargv);

  const int code = Run(interpreter, args, ChildEnvironment(), Unix(folder));
  if (code == 0 && !venv.empty()) {
    // The one link venv makes even so ("lib64 -> lib"); Python does not need it.
    const std::string lib64 = Unix(venv) + "/lib64";
    Sys(kUnlink, P(lib64.c_str()));
    const std::wstring scripts = venv + L"\\Scripts";
    CreateDirectoryW(scripts.c_str(), nullptr);
    // These copies let Windows callers start the environment by its usual paths; Interpreter then
    // recognises their Scripts folder. Existing files are overwritten.
    if (!CopyFileW(self.c_str(), (scripts + L"\\python.exe").c_str(), FALSE) ||
        !CopyFileW(self.c_str(), (scripts + L"\\pythonw.exe").c_str(), FALSE)) {
      return 124;
    }
  }
  return code;
}
