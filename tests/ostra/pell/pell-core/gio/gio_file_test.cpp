/*
 * Checks streams over the C runtime's files: opening and reopening, reading, writing and seeking,
 * and the code each failure leaves behind. Calls go partly through the GIO_ functions and partly
 * straight through the stream's operations table with gs_Impl, and both ways act on the same
 * runtime file and error state. Failures are checked in two steps, first the operation's own
 * failure value and then GIO_errcode. Tests that open files must close them before they end,
 * because the fixture then compares the allocator's count with its idle value.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ostra/pell/pell-core/gio/gio-file.h"
#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"

namespace {

// Gives each test an allocator and an empty private folder. Files made there should be named
// through Path, which records them for removal.
class GioFileTest : public testing::Test {
 protected:
  void SetUp() override {
    GMM_MaConfig config = {1, "gio"};
    gmm_ = GMM_ma_create(&config);
    char pattern[] = "/tmp/gio_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The files go first because rmdir takes only an empty folder. The results are ignored, so a
    // recorded name whose file was never made does no harm.
    for (const std::string& f : made_) std::remove(f.c_str());
    rmdir(dir_.c_str());
    // Every stream closed: nothing of the allocator left in use.
    EXPECT_EQ(GMM_current_alloc_count(gmm_, nullptr, nullptr), 504u);
    GMM_delete(gmm_);
  }
  // Only builds and records the name, without creating the file. It returns a copy, so a later
  // call that makes the vector grow does not disturb names already handed out.
  std::string Path(const char* name) {
    made_.push_back(dir_ + "/" + name);
    return made_.back();
  }
  // Binary mode puts the given bytes in the file unchanged, which the tests of CRLF handling rely
  // on.
  static void WriteFile(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  GMM_Inst* gmm_ = nullptr;
  std::string dir_;
  std::vector<std::string> made_;
};

TEST(GioErrnoRule, RuntimeNumbersPassAndLinuxOnesAreTranslated) {
  struct Case {
    int host;
    int32_t code;
  };
  // Most numbers that pass are the same on both sides, but two move: Linux has ENAMETOOLONG as 36
  // and ENOSYS as 38, which become 38 and 40. Passing 38 through would turn "not offered" into
  // "name too long", and ELOOP, 40 on Linux, would read as "not offered". The remaining errors,
  // and numbers that are no errno at all, give 1002.
  const Case cases[] = {
      {0, 0},           {ENOENT, 2},    {EBADF, 9},       {ENOMEM, 12},  {EACCES, 13},
      {EFAULT, 14},     {EINVAL, 22},   {ENFILE, 23},     {EMFILE, 24},  {EFBIG, 27},
      {ENOSPC, 28},     {ERANGE, 34},   {ENAMETOOLONG, 38}, {ENOSYS, 40}, {ELOOP, 1002},
      {ENOTDIR, 1002},  {EPERM, 1002},  {EIO, 1002},      {EDEADLK, 1002}, {ESPIPE, 1002},
      {ENOTTY, 1002},   {EAGAIN, 1002}, {EEXIST, 1002},   {-1, 1002},    {4000, 1002},
  };
  for (const Case& c : cases) EXPECT_EQ(GIO_errno_code(c.host), c.code) << c.host;
}

TEST_F(GioFileTest, WritesReadsBackAndReportsNameSizeAndPositions) {
  const std::string path = Path("data.bin");
  GIO_Stream* s = nullptr;
  ASSERT_EQ(GIO_stream_open_file(path.c_str(), GIO_MODE_WRITE_UPDATE, 0, gmm_, &s), 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->gs_Flags, 0u);
  const char text[] = "hello, stream";
  // The subtraction leaves out the terminator, so 13 bytes are written.
  EXPECT_EQ(GIO_write(s, text, 1, sizeof text - 1), sizeof text - 1);
  EXPECT_EQ(GIO_printf(s, " %d-%s", 42, "x"), 5);
  EXPECT_EQ(s->gs_Ops->gso_Putc('!', s->gs_Impl), '!');
  EXPECT_EQ(GIO_flush(s), 0);
  // 13 bytes of text, 5 from " 42-x" and the '!' make 19, which is the size as well as the
  // position.
  EXPECT_EQ(s->gs_Ops->gso_Size(s->gs_Impl), 19);
  EXPECT_EQ(s->gs_Ops->gso_Tell(s->gs_Impl), 19);
  // Starts at a value that is not expected, so the check shows that the call sets the kind.
  uint32_t kind = 99;
  EXPECT_STREQ(s->gs_Ops->gso_GetName(s->gs_Impl, &kind), path.c_str());
  EXPECT_EQ(kind, GIO_NAME_OPAQUE);
  // Going from writing to reading on one runtime file needs a seek or a flush between them. Offset
  // 7 is just behind "hello, ".
  EXPECT_EQ(s->gs_Ops->gso_Seek(s->gs_Impl, 7, 0), 0);
  char back[32] = {};
  EXPECT_EQ(GIO_read(s, back, 1, 6), 6u);
  EXPECT_STREQ(back, "stream");
  EXPECT_EQ(s->gs_Ops->gso_Getc(s->gs_Impl), ' ');
  // The stream stands at 14 after the blank, so only "42-x!" is left of the 32 bytes asked for.
  // Coming up short is what sets the end flag.
  EXPECT_EQ(GIO_read(s, back, 1, sizeof back), 5u);
  EXPECT_NE(s->gs_Ops->gso_Eof(s->gs_Impl), 0);
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  // A file has no block of memory to lend, so the call is refused as not offered.
  EXPECT_FALSE(s->gs_Ops->gso_Direct(s->gs_Impl, &data, &length));
  EXPECT_EQ(GIO_errcode(s), GIO_ENOSYS);
  EXPECT_EQ(GIO_read(s, nullptr, 1, 1), 0u);
  EXPECT_EQ(GIO_errcode(s), GIO_EINVAL);
  EXPECT_EQ(GIO_close(s), 0);
}

TEST_F(GioFileTest, FullDeviceGivesShortWriteAndCode28) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full on this machine";
  GIO_Stream* s = nullptr;
  // Linux lets this device be opened for writing but fails the writes with ENOSPC, so a full disk
  // needs no setting up.
  ASSERT_EQ(GIO_stream_open_file("/dev/full", GIO_MODE_WRITE, 0, gmm_, &s), 0);
  // Larger than the runtime's buffer, so the write itself reaches the device.
  const std::vector<char> bytes(1 << 20, 'x');
  const uint64_t written = GIO_write(s, bytes.data(), 1, bytes.size());
  EXPECT_LT(written, bytes.size());
  EXPECT_EQ(GIO_errcode(s), GIO_ENOSPC);
  EXPECT_NE(s->gs_Ops->gso_Error(s->gs_Impl), 0);
  // Clears the runtime's error flag and the stored code together; the flush check below needs both
  // gone.
  GIO_clearerr(s);
  EXPECT_EQ(s->gs_Ops->gso_Error(s->gs_Impl), 0);
  EXPECT_EQ(GIO_errcode(s), 0);
  // A small write sits in the buffer; the flush then fails.
  EXPECT_EQ(GIO_write(s, "ab", 1, 2), 2u);
  // The full count from the write before did not mean that the bytes had arrived. Only the flush
  // brings the device's refusal to light.
  EXPECT_EQ(GIO_flush(s), -1);
  EXPECT_EQ(GIO_errcode(s), GIO_ENOSPC);
  GIO_clearerr(s);
  EXPECT_EQ(GIO_close(s), 0);
}

TEST_F(GioFileTest, AppendModesAndTextLineReads) {
  const std::string path = Path("log.txt");
  // Holds one CRLF end and one plain end, so the text and binary reads below can be told apart.
  WriteFile(path, "one\r\ntwo\n");
  GIO_Stream* s = nullptr;
  ASSERT_EQ(GIO_stream_open_file(path.c_str(), GIO_MODE_APPEND, 0, gmm_, &s), 0);
  EXPECT_EQ(s->gs_Ops->gso_Puts("three\n", s->gs_Impl), 0);
  EXPECT_EQ(GIO_close(s), 0);

  // "a+" starts reading at the beginning; text mode drops the '\r' of CRLF ends.
  ASSERT_EQ(GIO_stream_open_file(path.c_str(), GIO_MODE_APPEND_UPDATE, 1, gmm_, &s), 0);
  char line[32];
  ASSERT_NE(s->gs_Ops->gso_Gets(line, sizeof line, s->gs_Impl), nullptr);
  EXPECT_STREQ(line, "one\n");
  EXPECT_EQ(GIO_write(s, "four\n", 1, 5), 5u);  // appends wherever reading stood
  // The write left the position at the end of the file, so reading everything needs a return to
  // the start.
  EXPECT_EQ(s->gs_Ops->gso_Seek64(s->gs_Impl, 0, 0), 0);
  std::string all;
  while (s->gs_Ops->gso_Gets(line, sizeof line, s->gs_Impl) != nullptr) all += line;
  // Only the first line had a '\r' to lose, and both appended lines stand at the end.
  EXPECT_EQ(all, "one\ntwo\nthree\nfour\n");
  // A null buffer gives null, the same answer as the end of the file.
  EXPECT_EQ(s->gs_Ops->gso_Gets(nullptr, 4, s->gs_Impl), nullptr);
  EXPECT_EQ(GIO_close(s), 0);

  // Binary mode keeps the bytes as they are.
  ASSERT_EQ(GIO_stream_open_file(path.c_str(), GIO_MODE_READ, 0, gmm_, &s), 0);
  ASSERT_NE(s->gs_Ops->gso_Gets(line, sizeof line, s->gs_Impl), nullptr);
  EXPECT_STREQ(line, "one\r\n");
  EXPECT_EQ(GIO_close(s), 0);
}

// Text-mode line reads give the runtime's lines whatever the buffer size, a CRLF split
// by the buffer's end included; a lone '\r' stays.
TEST_F(GioFileTest, TextLineReadsDropTheCarriageReturnAtAnyBufferSize) {
  const std::string path = Path("crlf.txt");
  // Covers CRLF ends, a '\r' inside a line, an empty line and a '\r' as the very last byte. The
  // last has no '\n' after it and so must survive.
  WriteFile(path, "ab\r\ncd\r\ne\rf\r\n\r\nlast\r");
  const std::string expected = "ab\ncd\ne\rf\n\nlast\r";
  // Size 2 is the smallest that holds a character beside the terminator. At size 4 the first call
  // has room for three, so "ab\r" would fill it while the '\n' is still in the file; whether to
  // drop the '\r' then depends on a byte not yet delivered.
  for (int32_t size = 2; size <= 12; ++size) {
    SCOPED_TRACE(size);
    GIO_Stream* s = nullptr;
    ASSERT_EQ(GIO_stream_open_file(path.c_str(), GIO_MODE_READ, 1, gmm_, &s), 0);
    std::string all;
    char line[16];
    while (s->gs_Ops->gso_Gets(line, size, s->gs_Impl) != nullptr) {
      // The length stays below the size, which leaves the terminator inside the room given.
      EXPECT_LT(std::strlen(line), static_cast<size_t>(size));
      all += line;
    }
    // Where the pieces break depends on the size, but joined together they must always give the
    // same text.
    EXPECT_EQ(all, expected);
    EXPECT_EQ(GIO_close(s), 0);
  }
}

TEST_F(GioFileTest, GetsOfNoRoomAndDirectoriesAreRefused) {
  const std::string path = Path("one.txt");
  WriteFile(path, "x\n");
  GIO_Stream* s = nullptr;
  ASSERT_EQ(GIO_stream_open_file(path.c_str(), GIO_MODE_READ, 1, gmm_, &s), 0);
  char line[4] = "abc";
  // Cleared so that an error number from an earlier call can't account for the code checked below.
  errno = 0;
  EXPECT_EQ(s->gs_Ops->gso_Gets(line, 0, s->gs_Impl), nullptr);
  EXPECT_EQ(GIO_errcode(s), GIO_EINVAL);
  // With no room, not even a terminator may be stored.
  EXPECT_STREQ(line, "abc");
  // A directory is not a file to read or write, here as on the runtime.
  for (uint32_t mode : {GIO_MODE_READ, GIO_MODE_WRITE, GIO_MODE_READ_UPDATE, GIO_MODE_APPEND}) {
    // A marker that is never dereferenced; it shows that a refused open sets the pointer to null
    // instead of leaving it alone.
    GIO_Stream* d = reinterpret_cast<GIO_Stream*>(0x1);
    // Linux lets a folder be opened for reading and fails only at the read, so the open has to
    // test for one itself.
    EXPECT_EQ(GIO_stream_open_file(dir_.c_str(), mode, 0, gmm_, &d), GIO_EACCES) << mode;
    EXPECT_EQ(d, nullptr);
  }
  EXPECT_EQ(GIO_stream_reopen(dir_.c_str(), GIO_MODE_READ, 0, s), GIO_EACCES);
  // The refused reopen must not have closed or moved the old file: its first line is still to
  // come.
  ASSERT_NE(s->gs_Ops->gso_Gets(line, sizeof line, s->gs_Impl), nullptr);  // still the file
  EXPECT_STREQ(line, "x\n");
  EXPECT_EQ(GIO_close(s), 0);
}

TEST_F(GioFileTest, OpenRefusalsLeaveNothingOpenOrAllocated) {
  struct Case {
    std::string path;
    uint32_t mode, text;
    int32_t code;
  };
  const std::string missing = dir_ + "/missing/file";
  // Names that are not well-formed UTF-8 are refused with the same code as names that are too
  // long, such as the 300-byte one. The literals are split before "b" because a hex escape would
  // take that letter as another digit. The last two entries have a mode and a text flag outside
  // the accepted values.
  const Case cases[] = {
      {dir_ + "/a\x80" "b", 1, 0, GIO_ENAMETOOLONG},        // lone continuation byte
      {dir_ + "/a\xC0\x80" "b", 1, 0, GIO_ENAMETOOLONG},    // overlong NUL
      {dir_ + "/\xED\xA0\x80", 1, 0, GIO_ENAMETOOLONG},     // surrogate
      {dir_ + "/\xF4\x90\x80\x80", 1, 0, GIO_ENAMETOOLONG}, // above U+10FFFF
      {missing, 0, 0, GIO_ENOENT},
      {"/etc/passwd/x", 0, 1, GIO_ERR_OTHER},                  // ENOTDIR
      {dir_ + "/" + std::string(300, 'n'), 1, 0, GIO_ENAMETOOLONG},
      {dir_ + "/x", 6, 0, GIO_EINVAL},
      {dir_ + "/x", 0, 2, GIO_EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    GIO_Stream* s = reinterpret_cast<GIO_Stream*>(0x1);
    EXPECT_EQ(GIO_stream_open_file(c.path.c_str(), c.mode, c.text, gmm_, &s), c.code);
    EXPECT_EQ(s, nullptr);
    // Several cases ask for writing, which would create the file, so this shows that the refusal
    // came before that.
    EXPECT_NE(access(c.path.c_str(), F_OK), 0);
  }
  GIO_Stream* s = nullptr;
  // Each of these calls has just one null argument: the path, the allocator, then the place for
  // the result.
  EXPECT_EQ(GIO_stream_open_file(nullptr, 0, 0, gmm_, &s), GIO_EINVAL);
  EXPECT_EQ(GIO_stream_open_file("x", 0, 0, nullptr, &s), GIO_EINVAL);
  EXPECT_EQ(GIO_stream_open_file("x", 0, 0, gmm_, nullptr), GIO_EINVAL);

  // A well-formed name beyond ASCII opens.
  const std::string utf8 = Path("gr\xC3\xBC\xC3\x9F-\xF0\x9F\x98\x80.txt");
  ASSERT_EQ(GIO_stream_open_file(utf8.c_str(), GIO_MODE_WRITE, 1, gmm_, &s), 0);
  EXPECT_EQ(GIO_close(s), 0);
  // The file exists under exactly these bytes, so the name reached the system unaltered.
  EXPECT_EQ(access(utf8.c_str(), F_OK), 0);
}

TEST_F(GioFileTest, AllocatorRefusalAnswers12) {
  // Grants a set number of blocks and then refuses: a budget of 1 drops to 0 on the first request,
  // which succeeds, and to -1 on the second, which gets null.
  struct Heap {
    int budget;
    static void* Alloc(void* ctx, uint64_t size) {
      return --static_cast<Heap*>(ctx)->budget >= 0 ? std::malloc(size) : nullptr;
    }
    static void Free(void*, void* p) { std::free(p); }
  };
  const std::string path = Path("refused.bin");
  for (int blocks = 0; blocks < 2; ++blocks) {  // no stream object, then no name copy
    // The first block goes to the allocator itself. A budget of 1 therefore refuses the stream
    // object, and 2 grants it but refuses the copy of the name. The hooks point to this object, so
    // it must outlive the allocator deleted at the end of the round.
    Heap heap{1 + blocks};
    const GMM_MaHeap hooks = {&heap, Heap::Alloc, Heap::Free};
    GMM_MaConfig config = {1, "tight"};
    GMM_Inst* tight = GMM_ma_create_on_heap(&config, &hooks);
    GIO_Stream* s = nullptr;
    EXPECT_EQ(GIO_stream_open_file(path.c_str(), GIO_MODE_WRITE, 0, tight, &s), GIO_ENOMEM);
    EXPECT_EQ(s, nullptr);
    // In the second round the stream object had been granted, so it must be given back when the
    // name copy fails.
    EXPECT_EQ(GMM_current_alloc_count(tight, nullptr, nullptr), 504u);
    GMM_delete(tight);
  }
}

TEST_F(GioFileTest, ThirtyTwoBitTellRefusesPositionsPastItsRange) {
  const std::string path = Path("sparse.bin");
  WriteFile(path, "x");
  GIO_Stream* s = nullptr;
  ASSERT_EQ(GIO_stream_open_file(path.c_str(), GIO_MODE_READ, 0, gmm_, &s), 0);
  // Widened before the addition, which would overflow in 32 bits. The file holds one byte, but
  // seeking past the end is allowed, so no large file is needed.
  const int64_t far = int64_t{INT32_MAX} + 1;
  ASSERT_EQ(s->gs_Ops->gso_Seek64(s->gs_Impl, far, 0), 0);
  errno = 0;
  EXPECT_EQ(s->gs_Ops->gso_Tell(s->gs_Impl), -1);
  EXPECT_EQ(GIO_errcode(s), GIO_EINVAL);
  EXPECT_EQ(s->gs_Ops->gso_Tell64(s->gs_Impl), far);
  // The largest position that still fits, which puts the limit exactly between this value and the
  // next.
  ASSERT_EQ(s->gs_Ops->gso_Seek64(s->gs_Impl, INT32_MAX, 0), 0);
  EXPECT_EQ(s->gs_Ops->gso_Tell(s->gs_Impl), INT32_MAX);
  EXPECT_EQ(GIO_close(s), 0);
}

TEST_F(GioFileTest, ForwardOnlyStreamsRefuseGoingBack) {
  const std::string path = Path("fwd.bin");
  WriteFile(path, "0123456789");
  GIO_Stream* s = nullptr;
  ASSERT_EQ(GIO_stream_open_file(path.c_str(), GIO_MODE_READ, 0, gmm_, &s), 0);
  // Set by hand on an ordinary open file, so the seeks must look at the flag when they are called.
  s->gs_Flags = GIO_FLAG_FORWARD_ONLY;
  EXPECT_EQ(s->gs_Ops->gso_Seek(s->gs_Impl, 4, 0), 0);
  EXPECT_EQ(s->gs_Ops->gso_Seek(s->gs_Impl, 2, 0), -1);
  EXPECT_EQ(GIO_errcode(s), GIO_EINVAL);
  // A relative step is judged by where it would land: -1 from position 4 is 3, which lies behind.
  EXPECT_EQ(s->gs_Ops->gso_Seek64(s->gs_Impl, -1, 1), -1);
  EXPECT_EQ(s->gs_Ops->gso_Seek(s->gs_Impl, 2, 1), 0);
  EXPECT_EQ(s->gs_Ops->gso_Tell(s->gs_Impl), 6);
  // The end is position 10, ahead of 6, so seeking there is allowed.
  EXPECT_EQ(s->gs_Ops->gso_Seek(s->gs_Impl, 0, 2), 0);
  EXPECT_EQ(GIO_close(s), 0);

  GIO_std_streams_init();
  EXPECT_EQ(GIO_std_out->gs_Flags, GIO_FLAG_FORWARD_ONLY);
  EXPECT_EQ(GIO_std_err->gs_Flags, 0u);
  // A negative target lies behind any position, so the result does not depend on how much has been
  // printed.
  EXPECT_EQ(GIO_std_out->gs_Ops->gso_Seek(GIO_std_out->gs_Impl, -5, 0), -1);
  EXPECT_EQ(GIO_errcode(GIO_std_out), GIO_EINVAL);
}

TEST(GioStdStreams, CloseLeavesThemOpenAndBadRecordsAnswer9) {
  GIO_std_streams_init();
  // A second call must be harmless, since other tests in the same process initialise these streams
  // too.
  GIO_std_streams_init();
  EXPECT_EQ(GIO_close(GIO_std_err), 0);
  testing::internal::CaptureStderr();
  // Closing reported success, yet the stream still prints: 11 characters with the line end.
  EXPECT_EQ(GIO_printf(GIO_std_err, "still %s\n", "here"), 11);
  std::fflush(stderr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "still here\n");

  GIO_FileRecord bad{};  // no runtime file
  // Built by hand around the file operations to reach the checks for an absent runtime file. Both
  // objects live on the stack, so close has to refuse before it releases anything.
  GIO_Stream stream = {&bad, 0, &GIO_file_ops};
  char buffer[4];
  EXPECT_EQ(GIO_read(&stream, buffer, 1, 4), 0u);
  EXPECT_EQ(GIO_errcode(&stream), GIO_EBADF);
  EXPECT_EQ(GIO_write(&stream, buffer, 1, 4), 0u);
  EXPECT_EQ(stream.gs_Ops->gso_Seek(&bad, 0, 0), -1);
  // -1 counts as true, so a loop that runs until the end of the file stops on a bad record.
  EXPECT_EQ(stream.gs_Ops->gso_Eof(&bad), -1);
  EXPECT_EQ(stream.gs_Ops->gso_Gets(buffer, 4, &bad), nullptr);
  EXPECT_EQ(GIO_printf(&stream, "x"), -1);
  EXPECT_EQ(GIO_close(&stream), GIO_EBADF);
  GIO_Stream null_record = {nullptr, 0, &GIO_file_ops};
  EXPECT_EQ(GIO_close(&null_record), GIO_EBADF);
}

TEST_F(GioFileTest, ReopenUsesItsOwnCodeRuleAndARefusalKeepsTheStream) {
  const std::string a = Path("a.txt");
  const std::string b = Path("b.txt");
  WriteFile(a, "alpha");
  WriteFile(b, "beta");
  GIO_Stream* s = nullptr;
  ASSERT_EQ(GIO_stream_open_file(a.c_str(), GIO_MODE_READ, 0, gmm_, &s), 0);
  errno = 0;
  EXPECT_EQ(GIO_stream_reopen(b.c_str(), GIO_MODE_READ, 0, s), 0);
  // Zeroed and longer than what is read, so the four bytes compare as a terminated string.
  char back[8] = {};
  EXPECT_EQ(GIO_read(s, back, 1, 4), 4u);
  EXPECT_STREQ(back, "beta");
  uint32_t kind = 0;
  // A successful reopen replaces the stored name as well as the file.
  EXPECT_STREQ(s->gs_Ops->gso_GetName(s->gs_Impl, &kind), b.c_str());
  EXPECT_EQ(GIO_stream_reopen(nullptr, 6, 0, s), GIO_EINVAL);
  EXPECT_EQ(GIO_stream_reopen(nullptr, 0, 0, GIO_std_in), GIO_EBADF);

  // ENOTDIR: 1002 for an open, 2 for a reopen. A refused reopen leaves the stream as it was.
  EXPECT_EQ(GIO_stream_reopen("/etc/passwd/x", GIO_MODE_READ, 0, s), GIO_ENOENT);
  // All four bytes of b.txt were read before the refusal, so getting nothing here shows that the
  // position was kept.
  EXPECT_EQ(GIO_read(s, back, 1, 1), 0u);  // at the end of "beta"
  EXPECT_NE(s->gs_Ops->gso_Eof(s->gs_Impl), 0);
  EXPECT_STREQ(s->gs_Ops->gso_GetName(s->gs_Impl, &kind), b.c_str());
  // Without a path the stored name opens again, from its start.
  EXPECT_EQ(GIO_stream_reopen(nullptr, GIO_MODE_READ, 0, s), 0);
  // Reading "beta" again shows that the stored name is the one from the last successful reopen,
  // not the refused path.
  EXPECT_EQ(GIO_read(s, back, 1, 4), 4u);
  EXPECT_STREQ(back, "beta");
  EXPECT_EQ(GIO_close(s), 0);
}

}  // namespace
