/*
 * Opens libavcodec and libavutil at run time, binds the functions the G.723.1 coder calls into one
 * table, and can tell beforehand whether the files are there. One process-wide record holds the
 * file names, the outcome and the table, and its mutex guards it. LoadLibav makes a single attempt
 * whose result stands until the process ends. LibavFound and LibavProblem answer from that result
 * once there is one, and search the folders before that.
 */
#include "platform/codeckit_libav.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/codeckit.h"

extern "C" {
#include <libavcodec/version_major.h>
#include <libavutil/version.h>
}

namespace codeckit {

namespace {

#define CODECKIT_TEXT(x) #x
// The major version goes through a second macro so that it is expanded before # turns it into
// text: a major of 59 gives "libavcodec.so.59", not the macro's name.
#define CODECKIT_SONAME(lib, major) "lib" lib ".so." CODECKIT_TEXT(major)

struct Files {
  std::mutex mutex;
  std::string avcodec = CODECKIT_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR);
  std::string avutil = CODECKIT_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR);
  // tried without loaded means the attempt failed, and it isn't repeated.
  bool tried = false;
  bool loaded = false;
  std::string error;  // why the opening failed
  // To be used only when `loaded` is true: a failed opening may leave pointers here into a library
  // that was closed again.
  Libav lib{};
};

Files& GetFiles() {
  static Files files;
  return files;
}

// F is deduced from the table's field, so the symbol gets the signature of the headers. Nothing
// checks that at run time, which is why the file's major version must match them.
template <class F>
bool Bind(void* library, const char* symbol, F& function) {
  function = reinterpret_cast<F>(dlsym(library, symbol));
  return function != nullptr;
}

bool BindAll(void* avcodec, void* avutil, Libav& l) {
  return Bind(avcodec, "avcodec_find_encoder", l.findEncoder) &&
         Bind(avcodec, "avcodec_find_decoder", l.findDecoder) &&
         Bind(avcodec, "avcodec_alloc_context3", l.allocContext) &&
         Bind(avcodec, "avcodec_free_context", l.freeContext) &&
         Bind(avcodec, "avcodec_open2", l.open) &&
         Bind(avcodec, "avcodec_send_frame", l.sendFrame) &&
         Bind(avcodec, "avcodec_receive_packet", l.receivePacket) &&
         Bind(avcodec, "avcodec_send_packet", l.sendPacket) &&
         Bind(avcodec, "avcodec_receive_frame", l.receiveFrame) &&
         Bind(avcodec, "av_packet_alloc", l.packetAlloc) &&
         Bind(avcodec, "av_packet_free", l.packetFree) &&
         Bind(avcodec, "av_packet_unref", l.packetUnref) &&
         Bind(avutil, "av_frame_alloc", l.frameAlloc) &&
         Bind(avutil, "av_frame_free", l.frameFree) &&
         Bind(avutil, "av_frame_get_buffer", l.frameGetBuffer) &&
         Bind(avutil, "av_frame_make_writable", l.frameMakeWritable) &&
         Bind(avutil, "av_frame_unref", l.frameUnref) &&
         Bind(avutil, "av_channel_layout_copy", l.channelLayoutCopy);
}

// The dynamic linker's last error, or `otherwise` when it has none.
std::string LinkerError(const std::string& otherwise) {
  // Reading the linker's error also clears it, so it is fetched once and kept.
  const char* error = dlerror();
  return error != nullptr ? std::string(error) : otherwise;
}

// The libraries stay open to the process's end: coders may be made at any time.
bool Open(Files& f) {
  void* avcodec = dlopen(f.avcodec.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (avcodec == nullptr)
    f.error = LinkerError(f.avcodec + " could not be loaded");
  void* avutil = avcodec != nullptr ? dlopen(f.avutil.c_str(), RTLD_LAZY | RTLD_LOCAL) : nullptr;
  if (avcodec != nullptr && avutil == nullptr)
    f.error = LinkerError(f.avutil + " could not be loaded");
  if (avutil == nullptr || !BindAll(avcodec, avutil, f.lib)) {
    // Still empty here only when both files opened and a function was missing.
    if (f.error.empty())
      f.error = f.avcodec + " or " + f.avutil + " lacks a function the G.723.1 coder uses";
    if (avutil != nullptr)
      dlclose(avutil);
    if (avcodec != nullptr)
      dlclose(avcodec);
    return false;
  }
  using LogGetLevel = decltype(&av_log_get_level);
  using LogSetLevel = decltype(&av_log_set_level);
  auto getLevel = reinterpret_cast<LogGetLevel>(dlsym(avutil, "av_log_get_level"));
  auto setLevel = reinterpret_cast<LogSetLevel>(dlsym(avutil, "av_log_set_level"));
  // The level is only ever lowered: info (32) becomes fatal (8), while a quieter setting stays. A
  // library without these two functions is still accepted.
  if (getLevel != nullptr && setLevel != nullptr && getLevel() > AV_LOG_FATAL)
    setLevel(AV_LOG_FATAL);
  return true;
}

// stat follows links, so a library name that links to the real file counts. An empty folder is
// refused, as it would turn into a search of "/".
bool FileIn(const std::string& folder, const std::string& file) {
  struct stat st {};
  return !folder.empty() && ::stat((folder + "/" + file).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FileFound(const std::string& file) {
  // dlopen takes a name with a slash as a path and doesn't search for it, so neither does this.
  if (file.find('/') != std::string::npos) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0;
  }
  std::vector<std::string> folders;
  if (const char* path = std::getenv("LD_LIBRARY_PATH")) {
    std::string all = path;
    for (size_t at = 0; at <= all.size();) {
      // The last entry has no colon after it, so its end is the text's size. "a:b" gives "a" (0 to
      // 1) and "b" (2 to 3); then at is 4 and the loop ends.
      const size_t end = std::min(all.find(':', at), all.size());
      folders.push_back(all.substr(at, end - at));
      at = end + 1;
    }
  }
  // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the multiarch folders are joined on purpose
  folders.insert(folders.end(), {TALVOX_LIBAV_LIBDIR, "/usr/lib/" TALVOX_MULTIARCH,
                                 "/lib/" TALVOX_MULTIARCH, "/usr/local/lib", "/usr/lib", "/lib"});
  for (const std::string& folder : folders)
    if (FileIn(folder, file))
      return true;
  return false;
}

}  // namespace

const Libav* LoadLibav() {
  Files& f = GetFiles();
  // A second thread waits here until the first has finished opening. The table doesn't change
  // after that, so the pointer can be used without the lock.
  std::lock_guard<std::mutex> lock(f.mutex);
  if (!f.tried) {
    f.tried = true;
    f.loaded = Open(f);
  }
  return f.loaded ? &f.lib : nullptr;
}

bool LibavFound() {
  Files& f = GetFiles();
  std::lock_guard<std::mutex> lock(f.mutex);
  if (f.tried)
    return f.loaded;
  return FileFound(f.avcodec) && FileFound(f.avutil);
}

std::string LibavProblem() {
  Files& f = GetFiles();
  std::lock_guard<std::mutex> lock(f.mutex);
  if (f.tried)
    return f.loaded ? std::string() : f.error;
  std::string missing;
  for (const std::string* file : {&f.avcodec, &f.avutil})
    if (!FileFound(*file))
      missing += (missing.empty() ? "" : " and ") + *file;
  if (missing.empty())
    return missing;
  // The joining " and " shows that both files are missing, which picks "were" over "was".
  return missing + (missing.find(" and ") == std::string::npos ? " was" : " were") + " not found";
}

void SetG7231Library(const char* avcodecFile) {
  Files& f = GetFiles();
  std::lock_guard<std::mutex> lock(f.mutex);
  // Replaces the libavcodec name only; libavutil is still looked for under its own.
  if (avcodecFile != nullptr && !f.tried)
    f.avcodec = avcodecFile;
}

}  // namespace codeckit
