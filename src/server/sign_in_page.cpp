// Sign-in pages: created exclusively with mode 0600 in a folder of mode 0700, named at random.
#include "server/sign_in_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/fs.h"
#include "core/percent_encoding.h"
#include "core/random.h"
#include "core/text.h"

namespace tl::http {
namespace {

bool isDirectory(const char* p) {
  struct stat st {};
  return ::stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string signInPageDir() {
  // A snap-confined browser reads neither hidden folders in the home directory nor /tmp of the
  // host; the runtime directory is the user's own and is emptied at log-out.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/' && isDirectory(runtime))
    return std::string(runtime) + "/tide-loom";
  return stateDir() + "/sign-in";
}

std::optional<std::string> writeSignInPage(const std::string& dir, const std::string& target) {
  makeDirs(dir, 0700);
  if (::chmod(dir.c_str(), 0700) != 0) return std::nullopt;
  std::string path = dir + "/sign-in-" + randomHex(8) + ".html";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  const std::string href = escapeHtml(target);
  const std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      href +
      "\">\n"
      "<title>TideLoom</title></head>\n<body><p><a href=\"" +
      href + "\">Open the TideLoom Web Cockpit</a></p></body></html>\n";
  std::string_view rest = page;
  bool ok = true;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return path;
}

std::string fileURL(const std::string& path) {
  return "file://" + percentEncode(path, [](std::string_view s, std::size_t i) {
           const auto c = static_cast<unsigned char>(s[i]);
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
         });
}

}  // namespace tl::http
