#include "files/drives/container_image.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <libnbd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

#include "files/host_io.h"

extern char** environ;

namespace qinstall::drives {

// libnbd is loaded when a virtual machine's disk is opened, not linked: it
// brings GnuTLS, libxml2 and ICU with it, some 45 MiB of address space and
// their own start-up, which no run on host directories or raw images needs
// (and which, under a tight memory limit, spoke before our own message).
struct NbdLibrary {
  void* library = nullptr;
  decltype(&nbd_create) create = nullptr;
  decltype(&nbd_close) close = nullptr;
  decltype(&nbd_get_error) getError = nullptr;
  decltype(&nbd_get_errno) getErrno = nullptr;
  decltype(&nbd_set_request_block_size) setRequestBlockSize = nullptr;
  decltype(&nbd_get_strict_mode) getStrictMode = nullptr;
  decltype(&nbd_set_strict_mode) setStrictMode = nullptr;
  decltype(&nbd_connect_unix) connectUnix = nullptr;
  decltype(&nbd_get_size) getSize = nullptr;
  decltype(&nbd_get_block_size) getBlockSize = nullptr;
  decltype(&nbd_is_read_only) isReadOnly = nullptr;
  decltype(&nbd_pread) pread = nullptr;
  decltype(&nbd_pwrite) pwrite = nullptr;
  decltype(&nbd_flush) flush = nullptr;
  decltype(&nbd_shutdown) shutdown = nullptr;

  // Once loaded, libnbd stays for the process's life: what it loaded with
  // it (GnuTLS among them) is not made to be unloaded, and the leak check of
  // the sanitizer builds crashed on an exit after its dlclose.
  NbdLibrary() = default;
  NbdLibrary(const NbdLibrary&) = delete;
  NbdLibrary& operator=(const NbdLibrary&) = delete;

  // The library, or null with `why` naming the package that brings it.
  static std::unique_ptr<NbdLibrary> Load(std::string& why) {
    auto loaded = std::make_unique<NbdLibrary>();
    loaded->library = dlopen("libnbd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!loaded->library) {
      const char* error = dlerror();
      why = "libnbd cannot be loaded (" + std::string(error ? error : "not found") +
            "): install the package libnbd0";
      return nullptr;
    }
    const bool found =
        loaded->Find("nbd_create", loaded->create) && loaded->Find("nbd_close", loaded->close) &&
        loaded->Find("nbd_get_error", loaded->getError) &&
        loaded->Find("nbd_get_errno", loaded->getErrno) &&
        loaded->Find("nbd_set_request_block_size", loaded->setRequestBlockSize) &&
        loaded->Find("nbd_get_strict_mode", loaded->getStrictMode) &&
        loaded->Find("nbd_set_strict_mode", loaded->setStrictMode) &&
        loaded->Find("nbd_connect_unix", loaded->connectUnix) &&
        loaded->Find("nbd_get_size", loaded->getSize) &&
        loaded->Find("nbd_get_block_size", loaded->getBlockSize) &&
        loaded->Find("nbd_is_read_only", loaded->isReadOnly) &&
        loaded->Find("nbd_pread", loaded->pread) && loaded->Find("nbd_pwrite", loaded->pwrite) &&
        loaded->Find("nbd_flush", loaded->flush) && loaded->Find("nbd_shutdown", loaded->shutdown);
    if (!found) {
      why = "the libnbd found is too old (no " + loaded->missing_ +
            "): install libnbd0 1.14 or later";
      return nullptr;
    }
    return loaded;
  }

 private:
  template <typename Call>
  bool Find(const char* name, Call& call) {
    call = reinterpret_cast<Call>(dlsym(library, name));
    if (!call) missing_ = name;
    return call != nullptr;
  }
  std::string missing_;
};

namespace {

constexpr std::string_view kServer = "qemu-nbd";
// The descriptors the server finds: the socket (as socket activation
// passes it) and then the disk's files, top first.
constexpr int kListenFd = 3;
constexpr int kFirstLayerFd = 4;
// QEMU answers no request larger than 32 MiB.
constexpr std::uint64_t kLargestRequest = 32 << 20;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int Get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The program on PATH, or empty: a disk is refused with the package to
// install before anything is started.
std::string FindOnPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string directory(rest.substr(0, colon));
    if (directory.empty()) directory = ".";
    std::string candidate = directory + "/" + std::string(program);
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

// A directory only this user may enter, removed with its socket.
class PrivateDirectory {
 public:
  bool Make() {
    const char* base = std::getenv("TMPDIR");
    path_ = std::string(base && *base ? base : "/tmp") + "/qinstall-nbd-XXXXXX";
    if (!mkdtemp(path_.data())) {
      path_.clear();
      return false;
    }
    return true;
  }
  ~PrivateDirectory() {
    if (path_.empty()) return;
    ::unlink(Socket().c_str());
    ::rmdir(path_.c_str());
  }
  std::string Socket() const { return path_ + "/socket"; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The JSON options naming every layer: each its driver, its file one of
// the server's descriptors, QEMU's image locking on, and no backing file
// beyond the ones named here.
std::string Options(const std::vector<DiskLayer>& layers, std::size_t index) {
  std::string json = "{\"driver\":\"" + std::string(DriverName(layers[index].format)) +
                     "\",\"file\":{\"driver\":\"file\",\"filename\":\"/proc/self/fd/" +
                     std::to_string(kFirstLayerFd + index) + "\",\"locking\":\"on\"},\"backing\":";
  json += index + 1 < layers.size() ? Options(layers, index + 1) : "null";
  return json + "}";
}

std::string ErrnoText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// The server's first line of complaint, made readable: its own name and the
// options echoed back dropped, descriptors named by their files.
std::string ServerMessage(int log, const std::string& serverImage,
                          const std::vector<DiskLayer>& layers) {
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  off_t at = 0;
  while (text.size() < 64 * 1024 && (got = ::pread(log, buffer, sizeof buffer, at)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  std::string line;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.find("warning:") == std::string::npos) break;
    line.clear();
  }
  for (const std::string& prefix :
       {std::string(kServer) + ": Failed to blk_new_open '" + serverImage + "': ",
        std::string(kServer) + ": "}) {
    if (line.starts_with(prefix)) {
      line.erase(0, prefix.size());
      break;
    }
  }
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::string fd = "/proc/self/fd/" + std::to_string(kFirstLayerFd + i);
    for (std::size_t found = line.find(fd); found != std::string::npos;
         found = line.find(fd, found + layers[i].path.size())) {
      line.replace(found, fd.size(), layers[i].path);
    }
  }
  return line;
}

}  // namespace

std::unique_ptr<ContainerImage> ContainerImage::Open(const std::vector<DiskLayer>& layers,
                                                     std::string& why) {
  const std::string kind = "a " + std::string(DriverName(layers.front().format)) + " disk";
  const std::string server = FindOnPath(kServer);
  if (server.empty()) {
    why = kind + ", which needs qemu-nbd to be opened: install the package qemu-utils";
    return nullptr;
  }
  std::string unloaded;
  std::unique_ptr<NbdLibrary> nbdLibrary = NbdLibrary::Load(unloaded);
  if (!nbdLibrary) {
    why = kind + ", which needs libnbd to be opened: " + unloaded;
    return nullptr;
  }
  const NbdLibrary& lib = *nbdLibrary;
  // The files, open before the server starts: what was sniffed is what it
  // serves.
  bool writable = true;
  std::vector<Descriptor> files;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    int fd = ::open(layers[i].path.c_str(), (i == 0 ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && i == 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
      writable = false;
      fd = ::open(layers[i].path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) {
      why = ErrnoText(("cannot open " + layers[i].path).c_str(), errno);
      return nullptr;
    }
    files.emplace_back(fd);
  }
  PrivateDirectory directory;
  if (!directory.Make()) {
    why = ErrnoText("cannot make a private directory for qemu-nbd's socket", errno);
    return nullptr;
  }
  Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = directory.Socket();
  if (socketPath.size() >= sizeof address.sun_path) {
    why = "the directory for qemu-nbd's socket, " + directory.Path() + ", has too long a name";
    return nullptr;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (listener.Get() < 0 ||
      ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.Get(), 1) != 0) {
    why = ErrnoText("cannot make a socket for qemu-nbd", errno);
    return nullptr;
  }
  Descriptor log(::open(directory.Path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (log.Get() < 0) {
    why = ErrnoText("cannot make a file for qemu-nbd's messages", errno);
    return nullptr;
  }

  // Everything the child needs, made before it exists: after fork it may
  // only call what is safe in a signal handler.
  const std::string serverImage = "json:" + Options(layers, 0);
  std::vector<std::string> arguments = {std::string(kServer), "--shared=1", "--cache=writeback",
                                        "--discard=ignore"};
  if (!writable) arguments.push_back("--read-only");
  arguments.push_back("--");
  arguments.push_back(serverImage);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view variable(*entry);
    if (!variable.starts_with("LISTEN_")) environment.emplace_back(variable);
  }
  environment.emplace_back("LISTEN_FDS=1");
  environment.emplace_back("LISTEN_PID=0000000000");
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  char* pidDigits = environment.back().data() + std::strlen("LISTEN_PID=");
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  std::vector<int> sources = {listener.Get()};
  for (const Descriptor& file : files) sources.push_back(file.Get());
  const int layerCount = static_cast<int>(files.size());

  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    if (devNull >= 0) ::close(devNull);
    why = ErrnoText("cannot start qemu-nbd", error);
    return nullptr;
  }
  if (child == 0) {
    // A session of its own: signals meant for the terminal's programs are
    // not its; it ends when its client does.
    ::setsid();
    // qemu-nbd ends by itself when a client it served has gone, but not one
    // that died in the handshake: the end of this process (of the thread
    // opening the drive, which is the main one) ends it too, cleanly.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
      sigaction(signal, &defaults, nullptr);
    }
    // Out of the way of the numbers they go to, then into place.
    std::array<int, 64> high{};
    const int count = std::min<int>(static_cast<int>(sources.size()), high.size());
    for (int i = 0; i < count; ++i) high[i] = ::fcntl(sources[i], F_DUPFD, 100);
    const int logHigh = ::fcntl(log.Get(), F_DUPFD, 100);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(logHigh, STDERR_FILENO);
    for (int i = 0; i < count; ++i) ::dup2(high[i], i == 0 ? kListenFd : kFirstLayerFd + i - 1);
    ::close_range(static_cast<unsigned>(kFirstLayerFd + layerCount), ~0U, 0);
    pid_t pid = ::getpid();
    for (int i = 9; i >= 0; --i) {
      pidDigits[i] = static_cast<char>('0' + pid % 10);
      pid /= 10;
    }
    // Leading zeroes would not parse as this pid everywhere: skip them.
    char* digits = pidDigits;
    while (digits[0] == '0' && digits[1] != '\0') ++digits;
    std::memmove(pidDigits, digits, std::strlen(digits) + 1);
    ::execve(server.c_str(), argv.data(), envp.data());
    constexpr char kFailed[] = "qemu-nbd: cannot be run\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, kFailed, sizeof kFailed - 1);
    ::_exit(127);
  }
  if (devNull >= 0) ::close(devNull);
  listener.Reset();
  files.clear();

  // The volume writes a file's bytes where they fall, not in whole sectors
  // of the format: a client that asks for no block sizes may send any, and
  // QEMU reads, changes and writes the sectors around them itself.
  nbd_handle* nbd = lib.create();
  const bool connected =
      nbd && lib.setRequestBlockSize(nbd, false) == 0 &&
      lib.setStrictMode(nbd, lib.getStrictMode(nbd) & ~LIBNBD_STRICT_ALIGN) == 0 &&
      lib.connectUnix(nbd, socketPath.c_str()) == 0;
  if (!connected) {
    if (nbd) lib.close(nbd);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string said = ServerMessage(log.Get(), serverImage, layers);
    if (said.find("lock") != std::string::npos) {
      why = kind + " in use by another process (qemu-nbd: " + said + ")";
    } else if (!said.empty()) {
      why = kind + " that QEMU cannot open: " + said;
    } else {
      why = kind + " that qemu-nbd could not serve (" + std::string(lib.getError()) + ")";
    }
    return nullptr;
  }
  const std::int64_t size = lib.getSize(nbd);
  const std::int64_t largest = lib.getBlockSize(nbd, LIBNBD_SIZE_MAXIMUM);
  const bool readOnly = lib.isReadOnly(nbd) == 1;
  const std::string sizeError = size < 0 ? lib.getError() : "";
  std::unique_ptr<ContainerImage> image(new ContainerImage(
      std::move(nbdLibrary), nbd, child, size < 0 ? 0 : static_cast<std::uint64_t>(size),
      writable && !readOnly,
      largest > 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(largest), kLargestRequest)
                  : kLargestRequest));
  if (size < 0) {
    why = kind + " whose size qemu-nbd does not tell (" + sizeError + ")";
    return nullptr;
  }
  return image;
}

ContainerImage::ContainerImage(std::unique_ptr<NbdLibrary> library, nbd_handle* nbd, pid_t server,
                               std::uint64_t size, bool writable, std::uint64_t largestRequest)
    : library_(std::move(library)),
      nbd_(nbd),
      server_(server),
      size_(size),
      writable_(writable),
      largestRequest_(largestRequest) {}

// The server exits once its client has gone, after it wrote out its caches
// and closed the disk: waiting for it means the disk is whole and free for
// the next program when this one returns.
ContainerImage::~ContainerImage() {
  library_->shutdown(nbd_, 0);
  library_->close(nbd_);
  int status = 0;
  while (::waitpid(server_, &status, 0) < 0 && errno == EINTR) {
  }
}

ResultCode ContainerImage::ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) {
  if (offset > size_ || bytes.size() > size_ - offset) return ResultCode::kGeneralFailure;
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - done, largestRequest_));
    if (library_->pread(nbd_, bytes.data() + done, piece, offset + done, 0) != 0) {
      return ResultCode::kGeneralFailure;
    }
    done += piece;
  }
  return ResultCode::kOk;
}

ResultCode ContainerImage::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (!writable_) return ResultCode::kAccessDenied;
  if (offset > size_ || bytes.size() > size_ - offset) return ResultCode::kGeneralFailure;
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - done, largestRequest_));
    if (library_->pwrite(nbd_, bytes.data() + done, piece, offset + done, 0) != 0) {
      return FromErrno(library_->getErrno());
    }
    done += piece;
  }
  return ResultCode::kOk;
}

ResultCode ContainerImage::SyncData() {
  if (!writable_) return ResultCode::kOk;
  return library_->flush(nbd_, 0) == 0 ? ResultCode::kOk : FromErrno(library_->getErrno());
}

}  // namespace qinstall::drives
