#include "server/disk_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include "server/reply.h"
#include "server/static_files.h"

namespace tl::http {
namespace {

// An open descriptor, closed by whichever holder lets go of it last.
struct FileHandle {
  int fd = -1;
  explicit FileHandle(int f) : fd(f) {}
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
};

struct OpenedFile {
  std::shared_ptr<FileHandle> file;  // null: no regular file there
  std::size_t size = 0;
  std::time_t modified = 0;
  std::string head;  // the first bytes, to sniff the type from
};

// Reads up to `n` bytes at `offset`; fewer only at the end of the file.
std::string readAt(int fd, std::uint64_t offset, std::size_t n) {
  std::string buf(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::runtime_error("read failed");
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  buf.resize(got);
  return buf;
}

OpenedFile openRegularFile(const std::string& path) {
  OpenedFile out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;
  auto file = std::make_shared<FileHandle>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return out;
  out.size = static_cast<std::size_t>(st.st_size);
  out.modified = st.st_mtime;
  out.head = readAt(fd, 0, std::min<std::size_t>(out.size, 512));
  out.file = std::move(file);
  return out;
}

// One range of an open file, read on the pool a piece at a time.
class FilePieces : public BodySource {
 public:
  FilePieces(BlockingPool& pool, std::shared_ptr<FileHandle> file, std::uint64_t offset,
             std::uint64_t length)
      : pool_(pool), file_(std::move(file)), offset_(offset), length_(length), left_(length) {}

  std::uint64_t length() const override { return length_; }

  boost::asio::awaitable<std::string> next() override {
    if (left_ == 0) co_return std::string();
    auto read = [file = file_, offset = offset_,
                 n = std::min<std::uint64_t>(left_, kFilePieceBytes)] {
      return readAt(file->fd, offset, static_cast<std::size_t>(n));
    };
    std::string piece = co_await pool_.run(read);
    // A file that shrank while it was being sent cannot make up the promised length.
    if (piece.empty()) throw std::runtime_error("file shrank");
    offset_ += piece.size();
    left_ -= piece.size();
    co_return piece;
  }

 private:
  BlockingPool& pool_;
  std::shared_ptr<FileHandle> file_;
  std::uint64_t offset_, length_, left_;
};

}  // namespace

boost::asio::awaitable<void> serveDiskFile(Context& ctx, std::string path, BlockingPool& pool) {
  auto open = [path] { return openRegularFile(path); };
  OpenedFile opened;
  try {
    opened = co_await pool.run(open);
  } catch (const std::exception&) {
  }
  if (!opened.file) co_return replyNotFound(ctx);
  auto part = prepareFileAnswer(ctx, path, opened.head, opened.size, opened.modified);
  if (!part) co_return;
  ctx.res.content_length(part->length);
  ctx.bodySource =
      std::make_shared<FilePieces>(pool, std::move(opened.file), part->start, part->length);
}

}  // namespace tl::http
