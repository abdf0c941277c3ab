// Opening by name: file URIs and Windows paths under a temporary stand-in root, URL
// streams over the internet stand-in's registered resources, and file operations.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "ostra/pell/pell-core/gio/gio-fs.h"
#include "ostra/pell/pell-core/gio/gio-url.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/pell/pell-core/gmm/gmm.h"
#include "platform/inet/inet_testing.h"
#include "platform/testing.h"

namespace {

class GioByName : public testing::Test {
 protected:
  void SetUp() override {
    GMM_MaConfig config = {1, "gio by name"};
    gmm_ = GMM_ma_create(&config);
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/gio_url_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    PlatformSetRoot(root_.c_str());
    RarivaInetReset();
  }
  void TearDown() override {
    // SetUp passed a pointer into root_, so it is withdrawn here while that string is still alive.
    PlatformSetRoot(nullptr);
    // Checked after each test and ahead of the reset, so a leaked connection or a call on a closed
    // handle fails the test that caused it.
    EXPECT_EQ(RarivaInetOpenHandles(), 0u);
    EXPECT_EQ(RarivaInetBadHandleCalls(), 0u);
    RarivaInetReset();
    std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    uint64_t used = 0;
    GMM_current_alloc_count(gmm_, &used, nullptr);
    used_at_end_ = used;
    GMM_delete(gmm_);
  }
  // Writes bytes at a path below the root ("dir/x.bin").
  void Put(const std::string& rel, const std::string& bytes) {
    const std::string path = root_ + "/" + rel;
    // The slash joined in above means rfind finds one even for a bare name such as "x.bin", whose
    // parent is then the root itself.
    const size_t slash = path.rfind('/');
    std::string cmd = "mkdir -p '" + path.substr(0, slash) + "'";
    // A fatal check leaves only this helper, which is also why it returns void; the calling test
    // carries on.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // Gives a marker text for a file that can't be opened, so that a missing file and an empty one
  // compare differently.
  std::string Get(const std::string& rel) {
    FILE* f = std::fopen((root_ + "/" + rel).c_str(), "rb");
    if (f == nullptr) return "(missing)";
    std::string s;
    char b[256];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    std::fclose(f);
    return s;
  }
  // Opens by name and reads the whole stream; the code, and the bytes read.
  std::pair<int32_t, std::string> ReadByName(const char* name, uint32_t kind, const char* base = nullptr,
                                             uint32_t base_kind = 0) {
    GIO_Stream* s = nullptr;
    const int32_t code = GIO_stream_open_url(name, kind, base, base_kind, gmm_, &s);
    if (code != GIO_OK) {
      // A refused open must leave no stream behind, and so nothing to close on this path.
      EXPECT_EQ(s, nullptr);
      return {code, ""};
    }
    std::string bytes;
    // With an item size of 1 the count returned is a count of bytes. Anything longer than 64 bytes
    // takes several rounds, and the first 0 ends the loop.
    char b[64];
    uint64_t n;
    while ((n = GIO_read(s, b, 1, sizeof b)) > 0) bytes.append(b, n);
    EXPECT_EQ(GIO_close(s), 0);
    return {code, bytes};
  }

  GMM_Inst* gmm_ = nullptr;
  std::string root_;
  uint64_t used_at_end_ = 0;
};

TEST_F(GioByName, FileUrisAndPathsOpenTheFilesTheyName) {
  Put("dir/x.bin", "local");
  Put("x.bin", "top");
  Put(".unc/server/c$/x.bin", "unc");
  Put("base/a.txt", "relative");
  struct Case {
    const char* name;
    uint32_t kind;
    const char* base;
    uint32_t base_kind;
    int32_t code;
    const char* bytes;
  };
  // A relative name replaces the last part of its base: "a.txt" against c:\base\f gives
  // c:\base\a.txt. Escapes are decoded, so %78 is 'x' and the name is dir/x.bin again. An escape
  // that yields a slash, a backslash or a NUL is refused, since "a%2F..%2Fx.bin" would otherwise
  // turn into a path with a ".." step that the URL did not show as one.
  const Case cases[] = {
      {"file:///c:/dir/x.bin", 3, nullptr, 0, 0, "local"},
      {"file://server/c:/x.bin", 3, nullptr, 0, 0, "unc"},
      {"file://localhost/c:/x.bin", 3, nullptr, 0, 0, "top"},
      {"file:///c:/dir/%78.bin", 3, nullptr, 0, 0, "local"},
      {"file:///c:/a%2F..%2Fx.bin", 3, nullptr, 0, GIO_ENAMETOOLONG, ""},
      {"file:///c:/a%00b", 3, nullptr, 0, GIO_ENAMETOOLONG, ""},
      {"file:///c:/a%5C..%5Cx.bin", 3, nullptr, 0, GIO_ENAMETOOLONG, ""},
      {"file:///c:/../../../../x.bin", 3, nullptr, 0, 0, "top"},  // never above the drive
      {"a.txt", 0, "c:\\base\\f", 0, 0, "relative"},
      {"..\\..\\..\\x.bin", 0, "c:\\base\\f", 0, 0, "top"},
      {"a.txt", 0, "file:///c:/base/f", 3, 0, "relative"},
      {"c:\\dir\\x.bin", 0, "http://h/x", 3, 0, "local"},
      {"a/b", 2, nullptr, 0, GIO_EINVAL, ""},  // a slash-separated name opens nothing
      {"ftp://h/x", 3, nullptr, 0, GIO_EINVAL, ""},
      {"file:///c:/missing", 3, nullptr, 0, GIO_ENOENT, ""},
  };
  for (const Case& c : cases) {
    const auto [code, bytes] = ReadByName(c.name, c.kind, c.base, c.base_kind);
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(bytes, c.bytes) << c.name;
  }
  GIO_Stream* s = nullptr;
  // The file exists and the URI is good, so the null allocator is the only ground for refusal.
  EXPECT_EQ(GIO_stream_open_url("file:///c:/x.bin", 3, nullptr, 0, nullptr, &s), GIO_EINVAL);
}

TEST_F(GioByName, UrlStreamsReadLinesAndRefuseWhatTheyDoNotOffer) {
  // The lines take 9 and 7 bytes, so the run of z's covers positions 16 to 115 and the body is 116
  // bytes long.
  const std::string body = "12345678\nsecond\n" + std::string(100, 'z');
  RarivaInetRegister("http://h/doc", body.data(), static_cast<DWORD>(body.size()), 200);
  GIO_Stream* s = nullptr;
  ASSERT_EQ(GIO_stream_open_url("http://h/doc", 3, nullptr, 0, gmm_, &s), 0);
  const GIO_StreamOps* ops = s->gs_Ops;
  void* impl = s->gs_Impl;
  // Taken after the first open, so the difference checked below belongs to the line read alone.
  const uint32_t opens = RarivaInetUrlOpens();
  char line[64];
  ASSERT_NE(ops->gso_Gets(line, 64, impl), nullptr);
  EXPECT_STREQ(line, "12345678\n");
  EXPECT_EQ(ops->gso_Tell(impl), 9);
  EXPECT_EQ(RarivaInetUrlOpens(), opens + 1);  // re-opened and moved forward to 9
  ASSERT_NE(ops->gso_Gets(line, 64, impl), nullptr);
  EXPECT_STREQ(line, "second\n");
  // Not offered: 40, and errcode says so.
  const uint8_t* direct = nullptr;
  uint64_t direct_length = 0;
  // Each entry makes one call and tells whether it gave its own failure value: 0 for write, false
  // for direct, -1 for the others. The lambdas capture nothing so that they convert to one
  // function pointer type, which is why they all take the two out pointers that only "direct"
  // uses.
  const std::pair<const char*, bool (*)(GIO_Stream*, const uint8_t**, uint64_t*)> refusals[] = {
      {"write", [](GIO_Stream* t, const uint8_t**, uint64_t*) { return GIO_write(t, "x", 1, 1) == 0; }},
      {"puts", [](GIO_Stream* t, const uint8_t**, uint64_t*) { return t->gs_Ops->gso_Puts("x", t->gs_Impl) == -1; }},
      {"putc", [](GIO_Stream* t, const uint8_t**, uint64_t*) { return t->gs_Ops->gso_Putc('x', t->gs_Impl) == -1; }},
      {"flush", [](GIO_Stream* t, const uint8_t**, uint64_t*) { return GIO_flush(t) == -1; }},
      {"seek64", [](GIO_Stream* t, const uint8_t**, uint64_t*) { return t->gs_Ops->gso_Seek64(t->gs_Impl, 0, 0) == -1; }},
      {"tell64", [](GIO_Stream* t, const uint8_t**, uint64_t*) { return t->gs_Ops->gso_Tell64(t->gs_Impl) == -1; }},
      {"direct", [](GIO_Stream* t, const uint8_t** d, uint64_t* n) { return !t->gs_Ops->gso_Direct(t->gs_Impl, d, n); }},
      {"vprintf", [](GIO_Stream* t, const uint8_t**, uint64_t*) { return GIO_printf(t, "%d", 1) == -1; }},
  };
  for (const auto& [what, refused] : refusals) {
    // Without this the code left by the entry before would satisfy the check, even if this call
    // set none.
    ops->gso_Clearerr(impl);
    EXPECT_TRUE(refused(s, &direct, &direct_length)) << what;
    EXPECT_EQ(GIO_errcode(s), GIO_ENOSYS) << what;
  }
  ops->gso_Clearerr(impl);
  // Forward only: back to 0 from 16 is refused; the size leaves the position alone.
  EXPECT_EQ(ops->gso_Seek(impl, 100, 0), 0);
  // Both line reads ended at 16, so 100 lies ahead and is reached by moving forward.
  EXPECT_EQ(ops->gso_Tell(impl), 100);
  EXPECT_EQ(ops->gso_Seek(impl, 0, 0), -1);
  EXPECT_EQ(GIO_errcode(s), GIO_EINVAL);
  EXPECT_EQ(ops->gso_Size(impl), static_cast<int64_t>(body.size()));
  EXPECT_EQ(ops->gso_Tell(impl), 100);
  // Position 100 is inside the z's; reading one moves the stream to 101.
  EXPECT_EQ(ops->gso_Getc(impl), 'z');
  // A read whose size times count overflows is a bad argument, not a wrap.
  char b[8];
  // The product is (2^63 - 1) * 4 = 2^65 - 4, which does not fit in 64 bits. The buffer has only 8
  // bytes, so the refusal must come before anything is stored.
  EXPECT_EQ(GIO_read(s, b, UINT64_MAX / 2, 4), 0u);
  EXPECT_EQ(GIO_errcode(s), GIO_EINVAL);
  uint32_t kind = 0;
  EXPECT_STREQ(ops->gso_GetName(impl, &kind), "http://h/doc");
  EXPECT_EQ(kind, 3u);
  // The refused read cost nothing: 15 bytes are left from position 101, so all eight asked for
  // arrive.
  EXPECT_EQ(GIO_read(s, b, 1, sizeof b), 8u);
  EXPECT_EQ(GIO_close(s), 0);
}

TEST_F(GioByName, AFailedReopenDropsTheConnection) {
  const std::string body = "one\ntwo\n";
  RarivaInetRegister("http://h/a", body.data(), static_cast<DWORD>(body.size()), 200);
  GIO_Stream* s = nullptr;
  ASSERT_EQ(GIO_stream_open_url("http://h/a", 3, nullptr, 0, gmm_, &s), 0);
  // The first open has succeeded by now. A line read on a URL stream opens the URL a second time,
  // and that is the open that meets this failure.
  RarivaInetRegisterFailure("http://h/a", 12029);
  char line[16];
  EXPECT_EQ(s->gs_Ops->gso_Gets(line, sizeof line, s->gs_Impl), nullptr);
  // The test never fills the buffer, so the empty string has to be written by the failing call,
  // although "one\n" could be read before the re-open.
  EXPECT_STREQ(line, "");
  EXPECT_EQ(GIO_errcode(s), GIO_ERR_OS);
  char b[4];
  // With the connection gone, later calls answer with their failure values, and closing still
  // succeeds.
  EXPECT_EQ(GIO_read(s, b, 1, sizeof b), 0u);
  EXPECT_EQ(s->gs_Ops->gso_Size(s->gs_Impl), -1);
  EXPECT_EQ(GIO_close(s), 0);
  // TearDown checks that no call reached a closed handle and nothing stays open.
}

TEST_F(GioByName, RemoteOpensAnswerByStatusAndError) {
  // The error bodies must not pass for content: ReadByName also checks that a refused open hands
  // back no stream.
  RarivaInetRegister("http://h/missing", "err", 3, 404);
  RarivaInetRegister("http://h/gone", "err", 3, 410);
  RarivaInetRegister("http://h/secret", "err", 3, 403);
  RarivaInetRegister("http://h/broken", "err", 3, 500);
  RarivaInetRegister("http://h/ok", "fine", 4, 204);
  RarivaInetRegisterFailure("http://h/denied", 13);
  RarivaInetRegisterFailure("http://h/odd", 12002);
  // 404 and 410 both count as not found and 403 as no access, while 500 gives the general system
  // code. Any success will do, as 204 shows. Of the failed connections, 13 keeps its meaning of no
  // access; 12002 and a URL nobody registered give the general code.
  const std::pair<const char*, int32_t> cases[] = {
      {"http://h/missing", GIO_ENOENT}, {"http://h/gone", GIO_ENOENT},   {"http://h/secret", GIO_EACCES},
      {"http://h/broken", GIO_ERR_OS},  {"http://h/ok", GIO_OK},         {"http://h/denied", GIO_EACCES},
      {"http://h/odd", GIO_ERR_OS},     {"http://other/x", GIO_ERR_OS},
  };
  for (const auto& [url, code] : cases) {
    EXPECT_EQ(ReadByName(url, 3).first, code) << url;
  }
  EXPECT_EQ(ReadByName("ok", 3, "http://h/dir", 3).second, "fine");
}

TEST_F(GioByName, RenameAndCopyByName) {
  Put("a.txt", "alpha");
  // Written only to bring the folder d into being.
  Put("d/keep", "");
  // Onto a folder: the file keeps its name; a name taken there is not replaced.
  EXPECT_EQ(GIO_rename("c:\\a.txt", "c:\\d", 0), 0);
  EXPECT_EQ(Get("d/a.txt"), "alpha");
  // The rename took the source away, so it is made anew, with other bytes that show whether
  // d/a.txt gets replaced.
  Put("a.txt", "again");
  EXPECT_EQ(GIO_rename("c:\\a.txt", "c:\\d", 0), GIO_EACCES);
  EXPECT_EQ(GIO_rename("c:\\a.txt", "c:\\d\\a.txt", 0), GIO_EACCES);
  EXPECT_EQ(Get("d/a.txt"), "alpha");
  // The last argument set to 1 allows the replacement that was refused with 0.
  EXPECT_EQ(GIO_rename("c:\\a.txt", "c:\\d\\a.txt", 1), 0);
  EXPECT_EQ(Get("d/a.txt"), "again");
  // Copies: onto itself by name, by a ".." form and by a hard link are refused.
  EXPECT_EQ(GIO_copy("c:\\d\\a.txt", "c:\\d\\a.txt", 1), GIO_EACCES);
  EXPECT_EQ(GIO_copy("c:\\d\\a.txt", "c:\\d\\..\\d\\a.txt", 1), GIO_EACCES);
  // A hard link is the same file under an unrelated name, so comparing paths can't detect it.
  // Opening the target for writing would empty the source before a byte was copied.
  ASSERT_EQ(link((root_ + "/d/a.txt").c_str(), (root_ + "/link.txt").c_str()), 0);
  EXPECT_EQ(GIO_copy("c:\\d\\a.txt", "c:\\link.txt", 1), GIO_EACCES);
  EXPECT_EQ(Get("d/a.txt"), "again");
  Put("empty", "");
  EXPECT_EQ(GIO_copy("c:\\empty", "c:\\empty2", 0), 0);
  // An empty source still produces a target; had none been made, Get would return its marker.
  EXPECT_EQ(Get("empty2"), "");
  const std::string big(5000, 'q');
  Put("big", big);
  EXPECT_EQ(GIO_copy("c:\\big", "c:\\d", 0), 0);
  EXPECT_EQ(Get("d/big"), big);
  // The copy before left d/big in place, and 0 forbids replacing it.
  EXPECT_EQ(GIO_copy("c:\\big", "c:\\d", 0), GIO_EACCES);
  EXPECT_EQ(GIO_copy("c:\\missing", "c:\\d", 0), GIO_ENOENT);
  EXPECT_EQ(GIO_copy("c:\\d", "c:\\x", 0), GIO_EACCES);  // a folder is not copied as a file
  EXPECT_EQ(GIO_copy("c:\\d\\", nullptr, 0), GIO_EINVAL);  // no file part to join
  // The last part is "..", which names a folder and can't serve as the file name to keep.
  EXPECT_EQ(GIO_rename("c:\\d\\..", nullptr, 0), GIO_EINVAL);
  EXPECT_EQ(GIO_rename(nullptr, nullptr, 0), GIO_EINVAL);
}

TEST_F(GioByName, CopyFailingPartWayLeavesNoTarget) {
  // A file-size limit lets the open and the first bytes through and refuses the rest.
  const std::string big(64 * 1024, 'w');
  // Written before the limit is lowered, because the limit holds for this process's own writes
  // too.
  Put("src", big);
  struct rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process. Ignored, it lets the write past the limit fail
  // with EFBIG instead.
  void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit goes down. The hard one stays, so the process may raise the soft limit
  // again without privileges.
  small.rlim_cur = 10000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int32_t code = GIO_copy("c:\\src", "c:\\dst", 1);
  // Restored before the result is checked, since the limit would also hit the test's own output
  // when that goes to a file.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(code, GIO_EFBIG);
  // The first 10000 of the 65536 bytes could be written, so the partly filled target has to be
  // removed after the failure.
  EXPECT_EQ(Get("dst"), "(missing)");
  // A target folder that refuses writing: the errno rule's code.
  ASSERT_EQ(mkdir((root_ + "/ro").c_str(), 0500), 0);
  // Root is not held back by permission bits, so the refusal can be expected only of other users.
  if (geteuid() != 0) {
    EXPECT_EQ(GIO_copy("c:\\src", "c:\\ro\\t", 1), GIO_EACCES);
  }
  EXPECT_EQ(Get("ro/t"), "(missing)");
}

TEST_F(GioByName, FolderTestSizeAndRemove) {
  Put("f.bin", "12345");
  // 7 is neither answer, so the check below proves that the call wrote the flag.
  uint8_t is_dir = 7;
  EXPECT_EQ(GIO_is_directory("c:\\f.bin", &is_dir), 0);
  EXPECT_EQ(is_dir, 0);
  EXPECT_EQ(GIO_is_directory("c:\\", &is_dir), 0);
  EXPECT_EQ(is_dir, 1);
  is_dir = 7;
  EXPECT_EQ(GIO_is_directory("c:\\nothing", &is_dir), GIO_ENOENT);
  // The flag is cleared on failure too; a caller that ignores the code sees "not a folder".
  EXPECT_EQ(is_dir, 0);
  // The host reports a path through a plain file as ENOTDIR, yet the answer is the same as for a
  // missing name.
  EXPECT_EQ(GIO_is_directory("c:\\f.bin\\below", &is_dir), GIO_ENOENT);
  const std::string long_name(1024, 'n');
  // Here an overlong name is a bad argument, not GIO_ENAMETOOLONG as in the path join.
  EXPECT_EQ(GIO_is_directory(long_name.c_str(), &is_dir), GIO_EINVAL);
  EXPECT_EQ(GIO_is_directory("", &is_dir), GIO_EINVAL);
  uint64_t size = 0;
  EXPECT_EQ(GIO_file_size("c:\\f.bin", &size), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(GIO_remove("c:\\f.bin"), 0);
  EXPECT_EQ(GIO_remove("c:\\f.bin"), GIO_ENOENT);
  EXPECT_EQ(GIO_file_size("c:\\f.bin", &size), GIO_ENOENT);
}

// The join keeps what follows the last slash or backslash of the name and puts it behind the
// folder. A folder that ends in either separator is used as it is, otherwise a backslash is added:
// "out" and "x\y.bin" give "out\y.bin". Without a folder the file part stands alone. An empty
// part, "." and ".." are refused.
TEST(GioPathJoin, FolderAndFilePart) {
  struct Case {
    const char* name;
    const char* folder;
    int32_t code;
    const char* want;
  };
  const Case cases[] = {
      {"x\\y.bin", "out/", 0, "out/y.bin"}, {"x\\y.bin", "out", 0, "out\\y.bin"}, {"x/y.bin", "out\\", 0, "out\\y.bin"},
      {"y.bin", nullptr, 0, "y.bin"},       {"x\\", "out", GIO_EINVAL, ""},       {"x\\..", "out", GIO_EINVAL, ""},
      {".", nullptr, GIO_EINVAL, ""},
  };
  for (const Case& c : cases) {
    char out[kGioPathRoom];
    EXPECT_EQ(gio_path_join(c.name, c.folder, out), c.code) << c.name;
    if (c.code == 0) {
      EXPECT_STREQ(out, c.want);
    }
  }
  char out[kGioPathRoom];
  // 1018 + 1 separator + 5 makes 1024 bytes, one too many; with "abcd" the path has 1023 and fits.
  const std::string folder(1018, 'f');
  EXPECT_EQ(gio_path_join("abcde", folder.c_str(), out), GIO_ENAMETOOLONG);  // 1024 bytes: too long
  EXPECT_EQ(gio_path_join("abcd", folder.c_str(), out), 0);
  EXPECT_EQ(GIO_eof_value(), -1);
  EXPECT_EQ(GIO_block_size(), 512);
  EXPECT_TRUE(gut_int_in_list(13, 3, 2, 13, 22));
  EXPECT_FALSE(gut_int_in_list(14, 3, 2, 13, 22));
}

}  // namespace
