// SPDX-License-Identifier: MIT
// Output files that appear complete or not at all, the output kinds by
// name, and the check that keeps an output from overwriting its input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <random>

#include "host/tool_error.h"
#include "io/file_formats.h"

namespace tavrix::tool {
namespace {

// Temporary files not yet renamed into place, for the handler of SIGINT,
// SIGTERM and SIGHUP: it unlinks them (unlink is async-signal-safe) and ends
// the program by the same signal. A slot's name is written before the slot
// is marked used, so the handler never sees half a name.
constexpr int max_temporaries = 8;
char temporary_names[max_temporaries][4096];
volatile sig_atomic_t temporary_used[max_temporaries];

extern "C" void remove_temporaries_and_die(int sig) {
  for (int i = 0; i < max_temporaries; ++i)
    if (temporary_used[i]) unlink(temporary_names[i]);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

// A signal the parent ignores (nohup's SIGHUP, SIGINT of a shell's
// background job) stays ignored: it would not have ended the program, so
// it must not end it now.
void install_cleanup_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = remove_temporaries_and_die;
  sigemptyset(&action.sa_mask);
  for (int sig : cleanup_signals) {
    struct sigaction inherited {};
    if (sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

// The cleanup signals held back for the life of the object: a set of
// plane files is renamed into place without a signal between the renames.
class signals_held {
 public:
  signals_held() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : cleanup_signals) sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  signals_held(const signals_held&) = delete;
  signals_held& operator=(const signals_held&) = delete;
  ~signals_held() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

// A temporary name beside `file`: ".NAME" and a unique suffix, the name's
// part shortened where the whole would exceed the longest name the folder
// takes (a legal 244-character output name must still work).
std::string temporary_name(const std::string& file, const std::string& suffix) {
  const size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : file.substr(0, slash + 1);
  std::string base = "." + (slash == std::string::npos ? file : file.substr(slash + 1));
  const long longest = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  const size_t most = longest > 0 ? size_t(longest) : 255;
  if (base.size() + suffix.size() > most) base.resize(most > suffix.size() ? most - suffix.size() : 1);
  return dir + base + suffix;
}

int register_temporary(const std::string& name) {
  install_cleanup_handlers();
  for (int i = 0; i < max_temporaries; ++i)
    if (!temporary_used[i] && name.size() < sizeof temporary_names[i]) {
      std::memcpy(temporary_names[i], name.c_str(), name.size() + 1);
      temporary_used[i] = 1;
      return i;
    }
  return -1;  // not removed on a signal, still removed on every other exit
}

void forget_temporary(int slot) {
  if (slot >= 0) temporary_used[slot] = 0;
}

// The name is registered for the signal handler before the file exists,
// so a signal at any moment leaves no temporary file behind (the handler
// may unlink a name not created yet, which does nothing). `create` makes
// the file under the name (an open, or a hard link) and returns false with
// errno set when it fails.
template <class Create>
bool registered_temporary(const std::string& file, std::string& name, int& slot,
                          Create create) {
  static unsigned serial = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = temporary_name(file, ".tmp-" + std::to_string(getpid()) + "-" +
                                    std::to_string(serial++) + "-" +
                                    std::to_string(unsigned(std::random_device{}()) % 1000000u));
    slot = register_temporary(name);
    if (create(name)) return true;
    const int error = errno;
    forget_temporary(slot);
    slot = -1;
    if (error != EEXIST) {
      errno = error;
      return false;
    }
  }
  errno = EEXIST;
  return false;
}

std::string link_target(const std::string& link) {
  std::vector<char> buffer(4096);
  const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0 || size_t(n) >= buffer.size())
    throw tool_error(link + ": cannot follow the symbolic link: " + system_error());
  const std::string target(buffer.data(), size_t(n));
  const size_t slash = link.rfind('/');
  if (target[0] == '/' || slash == std::string::npos) return target;
  return link.substr(0, slash + 1) + target;
}

output_target target_of(const std::string& path) {
  if (path == "-") return {output_mode::standard_output, path, 0};
  std::string file = path;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0) return {output_mode::replace, file, 0};
    if (S_ISLNK(st.st_mode)) {
      if (links == 40) throw tool_error(path + ": too many levels of symbolic links");
      file = link_target(file);
      continue;
    }
    if (S_ISDIR(st.st_mode))
      throw tool_error(path + ": is a directory; name a file in it for the output");
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) return {output_mode::direct, file, 0};
    if (S_ISREG(st.st_mode)) return {output_mode::replace, file, mode_t(st.st_mode & 07777)};
    throw tool_error(path + ": is neither a regular file nor a device or FIFO; cannot write it");
  }
}

// The picture of plane k of the image, top-down, RGB order, one line at a
// time: a grey line as it lies in the image, others put in file order in
// one line of scratch memory.
picture_lines lines_of(const host_image& image, int k) {
  const format_info& f = image.format();
  picture_lines p;
  p.fourcc = image.fourcc();
  p.width = image.width();
  p.height = image.height();
  p.channels = f.channels == 1 ? 1 : 3;
  p.bytes_per_sample = f.bytes_per_sample == 1 ? 1 : 2;
  if (f.channels == 1 && !f.is_float) {
    p.line = [&image, k](int y) { return image.line(y, k); };
    return p;
  }
  auto scratch = std::make_shared<std::vector<uint8_t>>(size_t(p.width) * p.channels * p.bytes_per_sample);
  p.line = [&image, k, scratch, w = p.width](int y) {
    const format_info& f = image.format();
    const uint8_t* src = image.line(y, k);
    uint8_t* dst = scratch->data();
    if (f.is_float) {  // "YUfp" on the 0..65535 scale
      for (int x = 0; x < w; ++x) {
        float v;
        std::memcpy(&v, src + 4 * x, 4);
        const float clamped = v > 0 ? std::fmin(v, 65535.f) : 0.f;  // NaN to 0
        const uint16_t s = uint16_t(std::nearbyint(clamped));
        std::memcpy(dst + 2 * x, &s, 2);
      }
    } else {  // blue, green, red(, fourth) to red, green, blue
      const int s = f.bytes_per_sample, px = f.bytes_per_pixel();
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) std::memcpy(dst + (3 * x + c) * s, src + x * px + (2 - c) * s, s);
    }
    return static_cast<const uint8_t*>(dst);
  };
  return p;
}

void write_lines(output_file& file, file_kind kind, const picture_lines& picture,
                 const write_options& options) {
  if (kind == file_kind::png)
    write_png(file, picture, options);
  else if (kind == file_kind::tiff)
    write_tiff(file, picture, options.encoding);
  else
    write_pnm(file, picture);
}

}  // namespace

// ---- output_file ----

output_file::output_file(std::string path) : path_(std::move(path)), target_(target_of(path_)) {
  switch (target_.mode) {
    case output_mode::standard_output:
      file_ = stdout;
      return;
    case output_mode::direct:
      open_directly();
      return;
    case output_mode::replace:
      open_temporary();
      return;
  }
}

output_file::~output_file() {
  if (file_ && file_ != stdout) std::fclose(file_);
  if (target_.mode == output_mode::replace && !committed_) forget(temp_, slot_);
  forget(previous_, previous_slot_);
}

void output_file::write(const void* data, size_t n) {
  if (n && std::fwrite(data, 1, n, file_) != n) fail();
}

void output_file::finish() {
  const bool bad = std::fflush(file_) != 0 || std::ferror(file_);
  const int closed = file_ == stdout ? 0 : std::fclose(file_);
  file_ = nullptr;
  if (bad || closed != 0) fail();
}

void output_file::commit() {
  if (target_.mode != output_mode::replace) return;
  if (std::rename(temp_.c_str(), target_.file.c_str()) != 0)
    throw tool_error(path_ + ": cannot write: " + system_error());
  committed_ = true;
  forget_temporary(slot_);
}

// A file system without hard links (FAT, some network mounts) keeps
// nothing: a failed set then loses the new files only, as a single file
// would.
void output_file::keep_previous() {
  if (target_.mode != output_mode::replace || target_.permissions == 0) return;
  const bool kept = registered_temporary(target_.file, previous_, previous_slot_,
                                         [&](const std::string& n) {
                                           return link(target_.file.c_str(), n.c_str()) == 0;
                                         });
  if (!kept) previous_.clear();
}

void output_file::restore_previous() {
  if (!committed_) return;
  if (previous_.empty())
    unlink(target_.file.c_str());
  else if (std::rename(previous_.c_str(), target_.file.c_str()) == 0)
    forget(previous_, previous_slot_);
}

void output_file::drop_previous() { forget(previous_, previous_slot_); }

void output_file::forget(std::string& name, int& slot) {
  if (name.empty()) return;
  unlink(name.c_str());
  forget_temporary(slot);
  name.clear();
  slot = -1;
}

void output_file::open_directly() {
  const int fd = open(target_.file.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw tool_error(path_ + ": cannot open for writing: " + system_error());
  adopt(fd);
}

void output_file::open_temporary() {
  int fd = -1;
  const bool made = registered_temporary(target_.file, temp_, slot_, [&](const std::string& n) {
    fd = open(n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd >= 0;
  });
  if (!made) throw tool_error(path_ + ": cannot create: " + system_error());
  mode_t permissions = target_.permissions;
  if (!permissions) {
    const mode_t mask = umask(0);
    umask(mask);
    permissions = 0666 & ~mask;
  }
  fchmod(fd, permissions);
  adopt(fd);
}

void output_file::adopt(int fd) {
  file_ = fdopen(fd, "wb");
  if (!file_) {
    close(fd);
    throw tool_error(path_ + ": cannot create: " + system_error());
  }
}

void output_file::fail() { throw tool_error(path_ + ": cannot write: " + system_error()); }

std::string extension_of(const std::string& path) {
  const size_t dot = path.rfind('.'), slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

file_kind output_kind(const std::string& path) {
  if (path == "-") return file_kind::png;  // standard output: one PNG picture
  const std::string ext = extension_of(path);
  if (ext == ".png") return file_kind::png;
  if (ext == ".ppm" || ext == ".pgm" || ext == ".pnm") return file_kind::pnm;
  if (ext == ".raw" || ext == ".yuv" || ext == ".rgb" || ext == ".bin") return file_kind::raw;
  if (ext == ".tif" || ext == ".tiff") return file_kind::tiff;
  // A device or FIFO named without an extension (/dev/null, a pipe) takes a
  // PNG, as standard output does.
  struct stat st {};
  if (ext.empty() && stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)))
    return file_kind::png;
  throw usage_error(path + ": unknown output type '" + ext +
                    "' (use .png, .ppm/.pgm, .tif, or .raw/.yuv for raw data)");
}

void refuse_input_as_output(const std::string& input, const std::string& output) {
  struct stat in {};
  if (output == "-" || stat(input.c_str(), &in) != 0 || !S_ISREG(in.st_mode)) return;
  // The output and every plane file a picture of planes could take, whatever
  // the extension (this runs before any subcommand looks at it).
  std::vector<std::string> names = {output};
  if (const std::string ext = extension_of(output); !ext.empty()) {
    const std::string stem = output.substr(0, output.size() - ext.size());
    for (const char* plane : {".Y", ".U", ".V"}) names.push_back(stem + plane + ext);
  }
  for (const std::string& name : names) {
    struct stat out {};
    if (stat(name.c_str(), &out) == 0 && out.st_dev == in.st_dev && out.st_ino == in.st_ino)
      throw usage_error(name + " is the input file " + input +
                        "; writing it would destroy the input: name another output");
  }
}

std::vector<std::string> output_files(const std::string& path, int planes) {
  if (planes == 1 || path == "-" || output_kind(path) == file_kind::raw ||
      extension_of(path).empty())
    return {path};
  const std::string ext = extension_of(path);
  const std::string stem = path.substr(0, path.size() - ext.size());
  return {stem + ".Y" + ext, stem + ".U" + ext, stem + ".V" + ext};
}

// A .pgm holds grey pictures and a .ppm colour ones; standard output one
// picture.
// Closes the files and renames them into place. A set of plane files
// appears whole: the files it replaces are kept under temporary names until
// every new one is in place, and put back when one cannot be; no signal
// comes between the renames.
void commit_all(const std::vector<std::unique_ptr<output_file>>& files) {
  for (const auto& f : files) f->finish();
  if (files.size() == 1) {
    files[0]->commit();
    return;
  }
  for (const auto& f : files) f->keep_previous();
  {
    const signals_held held;
    for (size_t i = 0; i < files.size(); ++i) {
      try {
        files[i]->commit();
      } catch (...) {
        for (size_t j = 0; j < i; ++j) files[j]->restore_previous();
        throw;
      }
    }
  }
  for (const auto& f : files) f->drop_previous();
}

void check_output_holds(const std::string& path, file_kind kind, const host_image& image) {
  const format_info& f = image.format();
  const std::string what = "this output is " + std::string(f.planes == 3 ? "planar YUV" : f.channels == 1 ? "grey" : "RGB") + " (" + quoted(image.fourcc()) + ")";
  if ((path == "-" || extension_of(path).empty()) && f.planes != 1)
    throw tool_error(path + (path == "-" ? ": standard output" : ": a device or FIFO") +
                     " takes one picture and " + what +
                     "; name a .yuv file or NAME.png for one picture per plane");
  if (kind != file_kind::pnm) return;
  const std::string ext = extension_of(path);
  if (ext == ".pgm" && f.channels != 1)
    throw tool_error(path + ": a .pgm file holds grey pictures and " + what +
                     "; name it .ppm or .png");
  if (ext == ".ppm" && f.channels == 1)
    throw tool_error(path + ": a .ppm file holds colour pictures and " + what +
                     "; name it .pgm or .png");
}

void write_image(const std::string& path, const host_image& image,
                 const write_options& options) {
  const file_kind kind = output_kind(path);
  check_output_holds(path, kind, image);
  const std::vector<std::string> names = output_files(path, image.planes());
  std::vector<std::unique_ptr<output_file>> files;
  if (kind == file_kind::raw) {
    files.push_back(std::make_unique<output_file>(names[0]));
    write_raw(*files[0], image);
  } else {
    for (int k = 0; k < image.planes(); ++k) {
      files.push_back(std::make_unique<output_file>(names[size_t(k)]));
      write_lines(*files.back(), kind, lines_of(image, k), options);
    }
  }
  commit_all(files);
}

void write_picture(const std::string& path, const picture_lines& picture,
                   const write_options& options) {
  const file_kind kind = output_kind(path);
  if (kind == file_kind::raw)
    throw usage_error(path + ": a picture goes to a .png, .ppm/.pgm or .tif file");
  const std::string ext = extension_of(path);
  if ((ext == ".pgm" && picture.channels != 1) || (ext == ".ppm" && picture.channels == 1))
    throw tool_error(path + ": a " + ext + " file holds " + (ext == ".pgm" ? "grey" : "colour") +
                     " pictures and this one is " + (picture.channels == 1 ? "grey" : "RGB") +
                     "; name it " + (ext == ".pgm" ? ".ppm" : ".pgm") + " or .png");
  std::vector<std::unique_ptr<output_file>> files;
  files.push_back(std::make_unique<output_file>(path));
  write_lines(*files.back(), kind, picture, options);
  commit_all(files);
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  output_file file(path);
  file.write(bytes.data(), bytes.size());
  file.finish();
  file.commit();
}

}  // namespace tavrix::tool
