// The shared reader of local files: what it reads, what it refuses without
// waiting (a FIFO with no writer, a device, a socket, a folder, a file past
// the limit, or a file that yields more than it said) and the texts it gives
// for them.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/bounded_read.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the build tree.
struct BoundedReadFolder {
  BoundedReadFolder() {
    std::string pattern = (fs::path(FARROW_TEST_BINARY_DIR) / "bounded-read-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~BoundedReadFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

void bounded_read_write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(BoundedRead, ReadsARegularFileWholeUpToItsLimit) {
  BoundedReadFolder dir;
  const std::string bytes = std::string("a\0b\r\n", 5) + std::string(200000, 'x');
  bounded_read_write(dir.path / "file", bytes);
  FileBytes read = read_regular_file(dir.path / "file", bytes.size());
  ASSERT_TRUE(read) << read.problem;
  EXPECT_EQ(read.bytes, bytes);
  EXPECT_EQ(read.size, bytes.size());
  EXPECT_TRUE(read.opened);

  // A link to a regular file is followed; an empty file reads as nothing.
  fs::create_symlink(dir.path / "file", dir.path / "link");
  EXPECT_EQ(read_regular_file(dir.path / "link", bytes.size()).bytes, bytes);
  bounded_read_write(dir.path / "empty", "");
  read = read_regular_file(dir.path / "empty");
  EXPECT_TRUE(read);
  EXPECT_EQ(read.bytes, "");

  // A byte more than the limit is refused before anything is read.
  read = read_regular_file(dir.path / "file", bytes.size() - 1);
  EXPECT_EQ(read.refusal, FileRefusal::too_large);
  EXPECT_EQ(read.bytes, "");
  EXPECT_EQ(read.size, bytes.size());
  read = read_regular_file(dir.path / "file", 100000);
  EXPECT_EQ(read.refusal, FileRefusal::too_large);
  EXPECT_EQ(read.problem, (dir.path / "file").string() + " is 195.3 KiB, larger than the 97.7 KiB such a file can be");
}

// A file that holds more than its length at the open said (every /proc file
// says 0; a file that grows while it is read): what reaches past the limit is
// refused whole, never cut at the limit and taken as the file.
TEST(BoundedRead, AFileThatYieldsMoreThanItsSizeSaidIsRefusedPastTheLimit) {
  const fs::path path = "/proc/self/cmdline";
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  ASSERT_EQ(info.st_size, 0);
  std::string content;
  {
    std::ifstream in(path, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GE(content.size(), 2u);

  const struct {
    const char* name;
    std::uint64_t limit;
    bool whole;
  } cases[] = {
      {"the content's length", content.size(), true},
      {"a byte less", content.size() - 1, false},
      {"one byte", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileBytes read = read_regular_file(path, c.limit);
    EXPECT_TRUE(read.opened);
    EXPECT_EQ(read.size, 0u);
    if (c.whole) {
      EXPECT_TRUE(read) << read.problem;
      EXPECT_EQ(read.bytes, content);
      continue;
    }
    EXPECT_EQ(read.refusal, FileRefusal::too_large);
    EXPECT_EQ(read.bytes, "");
    EXPECT_EQ(read.problem,
              path.string() + " grew past the " + byte_size_text(c.limit) + " such a file can be while it was read");
  }
}

TEST(BoundedRead, RefusesWhatIsNoRegularFileWithoutWaiting) {
  BoundedReadFolder dir;
  const fs::path fifo = dir.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir.path / "zero");
  fs::create_directory(dir.path / "folder");
  const fs::path socket_path = dir.path / "socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  const struct {
    const char* name;
    FileRefusal refusal;
    const char* problem;
  } cases[] = {
      {"fifo", FileRefusal::not_regular, " is a FIFO (named pipe), not a regular file"},
      {"zero", FileRefusal::not_regular, " is a character device, not a regular file"},
      {"socket", FileRefusal::not_regular, " is a socket, not a regular file"},
      {"folder", FileRefusal::folder, " is a folder, not a regular file"},
      {"none", FileRefusal::missing, " does not exist"},
      {"file/below", FileRefusal::missing, " does not exist"},
  };
  bounded_read_write(dir.path / "file", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path / c.name;
    const FileBytes read = read_regular_file(path);
    EXPECT_EQ(read.refusal, c.refusal);
    EXPECT_EQ(read.problem, path.string() + c.problem);
    EXPECT_FALSE(read.opened);
    if (c.refusal == FileRefusal::missing) continue;
    // Opened to write, too: nothing waits, nothing is replaced.
    const RegularFile opened = open_regular_file(path, kNoSizeLimit, O_RDWR | O_CREAT | O_TRUNC);
    EXPECT_FALSE(opened);
    EXPECT_EQ(opened.refusal, c.refusal);
    EXPECT_EQ(opened.problem, path.string() + c.problem);
  }
  ::close(listener);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST(BoundedRead, OpensToWriteAndHandsTheFileToAStream) {
  BoundedReadFolder dir;
  const fs::path path = dir.path / "data";
  RegularFile file = open_regular_file(path, kNoSizeLimit, O_RDWR | O_CREAT);
  ASSERT_TRUE(file) << file.problem;
  EXPECT_EQ(file.size, 0u);
  std::fstream stream;
  ASSERT_TRUE(adopt_descriptor(*stream.rdbuf(), file.release(), std::ios::in | std::ios::out | std::ios::binary));
  EXPECT_TRUE(stream.is_open());
  stream << "written";
  stream.seekg(0);
  std::string back;
  stream >> back;
  EXPECT_EQ(back, "written");
  stream.close();
  EXPECT_EQ(read_regular_file(path).bytes, "written");

  // A descriptor is never left waiting in non-blocking mode.
  RegularFile again = open_regular_file(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.size, 7u);
  EXPECT_EQ(::fcntl(again.fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(again.fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(BoundedRead, SizesForMessages) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1023, "1023 bytes"},
      {1024, "1 KiB"},
      {1536, "1.5 KiB"},
      {std::uint64_t{16} << 20, "16 MiB"},
      {0x17FC000, "24 MiB"},
      {std::uint64_t{3} << 30, "3 GiB"},
      {std::uint64_t{8} << 30, "8 GiB"},
      {~std::uint64_t{0}, "16 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(byte_size_text(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace velmora
