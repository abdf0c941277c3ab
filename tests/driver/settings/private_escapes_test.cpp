/*
 * Sends hand-built request blocks through HandlePrivateEscape and compares the result, the values
 * stored through the device's pointers and the output bytes with what is expected. Blocks are
 * built with Put, BlockS and BlockM, and the fixture's Run passes them on in heap buffers of the
 * exact size. Output starts filled with a marker byte, so a write outside the expected fields
 * shows up. A call log and a script file in the fixture's folder show whether zorkui64.dll was
 * loaded and set what its entries return. Log empties the log as it reads, so the order of Log
 * calls decides which escapes a check covers.
 */
#include "driver/settings/private_escapes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "driver/settings/devmode.h"
#include "driver/settings/work_folders.h"
#include "platform/registry/win_reg.h"
#include "tests/driver/settings/settings_fixture.h"

namespace {

// Output buffers start with this byte instead of zero, so that a zero written by the driver can be
// told from a byte it never touched.
constexpr uint8_t kFill = 0xEE;
using Bytes = std::vector<uint8_t>;

// Stores v in the machine's byte order and grows the block with zeros when the field would end
// past it. A test that needs a short block must therefore cut it after its last Put.
void Put(Bytes* b, size_t at, uint32_t v) {
  if (at + 4 > b->size()) b->resize(at + 4);
  std::memcpy(b->data() + at, &v, 4);
}
// Has no bounds check, unlike Put: the caller must know that at + 4 lies within the block.
uint32_t Get(const Bytes& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// Layout S (size, version, magic) or M (size, magic, version), size filled in.
Bytes BlockS(size_t size, uint32_t magic, uint32_t version) {
  // The size should be at least 12, the length of the header. With less, Put would grow the block
  // while the size field kept the smaller number.
  Bytes b(size, 0);
  Put(&b, 0, static_cast<uint32_t>(size));
  Put(&b, 4, version);
  Put(&b, 8, magic);
  return b;
}
Bytes BlockM(size_t size, uint32_t magic, uint32_t version) {
  Bytes b(size, 0);
  Put(&b, 0, static_cast<uint32_t>(size));
  Put(&b, 4, magic);
  Put(&b, 8, version);
  return b;
}

// Owns the storage that device_ points into. The escapes write through those raw pointers, so
// info_ and settings_ must not be resized once SetUp has stored their addresses.
class PrivateEscapes : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    DWORD needed = 0;
    // The first call has no buffer and serves only to learn the size, so its result is ignored;
    // the second must succeed, because device_.driver_info points into this buffer.
    GetPrinterDriverW(printer_, nullptr, 3, nullptr, 0, &needed);
    info_.resize(needed);
    ASSERT_TRUE(GetPrinterDriverW(printer_, nullptr, 3, info_.data(), needed, &needed));
    settings_.assign(kPrivateSettingsWords, 0);
    device_ = EscapeDevice{};
    device_.printer = printer_;
    device_.driver_info = reinterpret_cast<DRIVER_INFO_3W*>(info_.data());
    device_.state_flags = &state_;
    // The bit the page option escape is expected to set in state_; the page cases compare state_
    // with this same 0x40.
    device_.page_option_bit = 0x40;
    device_.settings = settings_.data();
    device_.settings_count = kPrivateSettingsWords;
    device_.replay_copies = &replay_;
    device_.job_copies = &job_;
    device_.copy_number = &copy_number_;
    device_.print_flags = &print_flags_;
    device_.sheet_counts = sheets_;
  }
  // Hidden exports are set through a platform call and not held in the fixture, so they are shown
  // again here, even after a test that stopped at a failed ASSERT. Otherwise a later test could
  // find an entry missing.
  void TearDown() override {
    PlatformHideExport("zorkui64.dll", "KWDeviceMode", FALSE);
    PlatformHideExport("zorkui64.dll", "KWDeviceMode2", FALSE);
    PlatformHideExport("zorkui64.dll", "OpenMgr", FALSE);
    SettingsFixture::TearDown();
  }
  // Runs an escape on blocks allocated at exactly their sizes; *out receives the output.
  uint32_t Run(uint32_t code, const Bytes& in, Bytes* out, size_t in_size = SIZE_MAX) {
    // SIZE_MAX stands for the block's own length. Another value lets a test claim a length that
    // disagrees with the size field in the block.
    const size_t n = in_size == SIZE_MAX ? in.size() : in_size;
    // An allocation of exactly n bytes lets a memory checker catch a read one byte too far, which
    // spare capacity in a vector could hide. A length of 0 becomes a null pointer, for the input
    // as for the output.
    std::unique_ptr<uint8_t[]> input(n > 0 ? new uint8_t[n] : nullptr);
    if (n > 0) std::memcpy(input.get(), in.data(), std::min(n, in.size()));
    std::unique_ptr<uint8_t[]> output(out->empty() ? nullptr : new uint8_t[out->size()]);
    if (!out->empty()) std::memcpy(output.get(), out->data(), out->size());
    // Cleared first so that error_ can't hold a code left over from an earlier call.
    SetLastError(0);
    const uint32_t r = HandlePrivateEscape(&device_, code, static_cast<uint32_t>(n), input.get(),
                                           static_cast<uint32_t>(out->size()), output.get());
    error_ = GetLastError();
    // Copied back whatever the result was, because many tests check that a refused call left the
    // output alone.
    if (!out->empty()) std::memcpy(out->data(), output.get(), out->size());
    return r;
  }
  // Reading also deletes the file, so the string covers only the calls since the previous Log. A
  // missing file gives an empty string, which the tests take as proof that the library was not
  // used. A bare Log() just discards what has piled up.
  std::string Log() const {
    std::ifstream in(root_ + "/zorkui64-calls.log");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    std::remove((root_ + "/zorkui64-calls.log").c_str());
    return s;
  }
  // Each line names an entry and the number it returns. The temporary stream closes at the end of
  // the statement, so the file is complete before the next escape runs, and a new script replaces
  // the old one.
  void Script(const std::string& text) { std::ofstream(root_ + "/zorkui64-results.txt") << text; }
  static Bytes Output(size_t n) { return Bytes(n, kFill); }
  // The output unchanged except for the listed u32 fields.
  static void ExpectOnly(const Bytes& out, const std::vector<std::pair<size_t, uint32_t>>& fields) {
    // An empty field list means that the whole output must be untouched. The offsets are not
    // checked, so a listed field must end within out.
    Bytes want(out.size(), kFill);
    for (const auto& [at, v] : fields) std::memcpy(want.data() + at, &v, 4);
    EXPECT_EQ(out, want);
  }

  std::vector<BYTE> info_;
  std::vector<uint32_t> settings_;
  EscapeDevice device_{};
  // Targets of the device's pointers. They start at 0, so a nonzero value in a test comes from an
  // escape.
  uint32_t state_ = 0, replay_ = 0, job_ = 0, copy_number_ = 0, sheets_[3] = {};
  uint16_t print_flags_ = 0;
  DWORD error_ = 0;
};

constexpr uint32_t kZorp = FourCc('Z', 'O', 'R', 'P');

}  // namespace

TEST_F(PrivateEscapes, QueryAndPerJobValues) {
  struct Query {
    uint32_t code;
    uint32_t result;
  };
  // 0xB272CF is reported as unsupported here, and running it below fails too, so the query and the
  // dispatcher agree on that code.
  for (const Query& q : {Query{0xB272C2, 1}, Query{0xB272CC, 1}, Query{0xB272CE, 1}, Query{0xB272CD, 0},
                         Query{0xB272D0, 0}, Query{0xB272D1, 0}, Query{0xB272CF, 0}, Query{8, 0}}) {
    Bytes in;
    Put(&in, 0, q.code);
    Bytes out;
    EXPECT_EQ(Run(kEscapeQuerySupport, in, &out), q.result) << std::hex << q.code;
  }
  // These are the three low bytes of 0xB272C2, a supported code. The answer is still 0, because
  // the query needs a full four-byte code.
  Bytes three = {0xC2, 0x72, 0xB2};
  Bytes none;
  EXPECT_EQ(Run(kEscapeQuerySupport, three, &none), 0u);
  EXPECT_EQ(Run(0xB272CF, three, &none), 0u);
  // Error 1 is ERROR_INVALID_FUNCTION, set when the code itself is unknown.
  EXPECT_EQ(error_, 1u);

  struct PageCase {
    int32_t count;
    uint32_t flags, word152;
    size_t size, size_field;
    uint32_t result;
    bool bit;
  };
  // The first five rows are well formed and return 1, yet only the second sets the bit: it has a
  // positive count, flags of 0 and a word 152 other than 15. The last two return 0, one for 23
  // bytes under a size field of 24 and one for a size field of 20 in 24 bytes.
  const PageCase kPages[] = {{0, 0, 5, 24, 24, 1, false},  {2, 0, 5, 24, 24, 1, true},  {-3, 0, 5, 24, 24, 1, false},
                             {2, 1, 5, 24, 24, 1, false},  {2, 0, 15, 24, 24, 1, false}, {2, 0, 5, 23, 24, 0, false},
                             {2, 0, 5, 24, 20, 0, false}};
  for (const PageCase& c : kPages) {
    state_ = 0;
    settings_[152] = c.word152;
    Bytes in = BlockS(24, kZorp, 0x10000);
    // Overwrites the size BlockS filled in, so that field and real length can differ. The resize
    // has to come after the last Put, which would otherwise grow the block back.
    Put(&in, 0, static_cast<uint32_t>(c.size_field));
    Put(&in, 12, static_cast<uint32_t>(c.count));
    Put(&in, 16, c.flags);
    in.resize(c.size);
    Bytes out;
    EXPECT_EQ(Run(kEscapePageOption, in, &out), c.result);
    EXPECT_EQ(state_ == 0x40, c.bit);
  }

  Bytes copies = BlockS(24, FourCc('Z', 'O', 'R', 'F'), 0x10000);
  Put(&copies, 12, 3);
  Put(&copies, 16, 5);
  // Only the low 16 bits are kept as the copy number, so 0x10002 arrives as 2.
  Put(&copies, 20, 0x10002);
  Bytes out;
  EXPECT_EQ(Run(kEscapeCopies, copies, &out), 1u);
  EXPECT_EQ(replay_, 3u);
  EXPECT_EQ(job_, 5u);
  EXPECT_EQ(copy_number_, 2u);
  // With the wrong magic the new count of 9 must not be stored, so replay_ keeps the 3 from the
  // call before.
  Put(&copies, 8, kZorp);
  Put(&copies, 12, 9);
  EXPECT_EQ(Run(kEscapeCopies, copies, &out), 0u);
  EXPECT_EQ(replay_, 3u);
  Bytes flags = BlockS(16, FourCc('Z', 'O', 'R', 'G'), 0x10000);
  // The target has 16 bits, so 0x12345 is stored as 0x2345.
  Put(&flags, 12, 0x12345);
  EXPECT_EQ(Run(kEscapePrintFlags, flags, &out), 1u);
  EXPECT_EQ(print_flags_, 0x2345u);
  Bytes sheets = BlockS(24, FourCc('Z', 'O', 'R', 'A'), 0x10000);
  Put(&sheets, 12, 7);
  Put(&sheets, 16, 8);
  Put(&sheets, 20, 9);
  EXPECT_EQ(Run(kEscapeSheetCounts, sheets, &out), 1u);
  // One number checks values and order together: 7 + 8 * 10 + 9 * 100 = 987. Two swapped counts
  // would give another sum.
  EXPECT_EQ(sheets_[0] + sheets_[1] * 10 + sheets_[2] * 100, 987u);
  Put(&sheets, 4, 0x10001);
  EXPECT_EQ(Run(kEscapeSheetCounts, sheets, &out), 0u);

  // Root item 325: 1 when unanswered.
  for (const char* item : {"", "root 325 : u32 2", "root 325 : u32 1"}) {
    UseAlteredModel({{"root 325", item}});
    Bytes o = Output(4);
    EXPECT_EQ(Run(kEscapeRootQuery, none, &o), 4u);
    ExpectOnly(o, {{0, std::string(item) == "root 325 : u32 2" ? 0u : 1u}});
    // The result is the size needed and not a sign of success: with three bytes of room the call
    // still returns 4 but writes nothing.
    Bytes small = Output(3);
    EXPECT_EQ(Run(kEscapeRootQuery, none, &small), 4u);
    EXPECT_EQ(small, Output(3));
  }
  EXPECT_EQ(Log(), "");  // none of these loads the user-interface library
}

TEST_F(PrivateEscapes, DevmodeCallChecksEveryBoundBeforeLoading) {
  // Builds a 360-byte request. The entry number is at 12, the used output length at 16, kind,
  // value and flag word at 320, 324 and 328, then the length and two offsets of the data copy, and
  // the length and offset of the flag word.
  auto make = [](uint32_t entry, uint32_t used, uint32_t length, uint32_t in_at, uint32_t out_at, uint32_t flag_len,
                 uint32_t flag_at, uint32_t kind) {
    Bytes b = BlockS(360, kZorp, 0x10001);
    Put(&b, 12, entry);
    Put(&b, 16, used);
    // Each byte holds the low byte of its own offset, so a copy shows where it came from: bytes
    // 100 to 103 are 64 65 66 67 in hex, which read back as 0x67666564.
    for (size_t i = 24; i < 320; ++i) b[i] = static_cast<uint8_t>(i);
    Put(&b, 320, kind);
    Put(&b, 324, 77);
    Put(&b, 328, 0xF1A6);
    Put(&b, 332, length);
    Put(&b, 336, in_at);
    Put(&b, 340, out_at);
    Put(&b, 344, flag_len);
    Put(&b, 352, flag_at);
    return b;
  };
  // The two entries return different numbers, so the value at output offset 4 tells which one was
  // called.
  Script("KWDeviceMode 42\nKWDeviceMode2 43\n");
  struct Case {
    const char* what;
    Bytes block;
    size_t out_size;
    uint32_t result;
    std::vector<std::pair<size_t, uint32_t>> fields;  // written u32 fields
    bool copied;                                      // block bytes 100..103 at output +20
    bool loaded;
  };
  // Refused bounds put 3 at output offset 4 and never load the library. The limits are exact: a
  // copy to 60 ends at 64 and fits, one to 61 doesn't, and input offset 357 + 4 is 361 in a
  // 360-byte block. 0xFFFFFF00 + 0x100 is 0 in 32 bits, so a sum kept in 32 bits would let that
  // length through. With 7 bytes of output even the status has no room, and nothing is written.
  const Case kCases[] = {
      {"entry 1 with a copy and a flag word", make(1, 64, 4, 100, 20, 4, 40, 3), 64, 1,
       {{4, 42}, {20, 0x67666564}, {40, 0xF1A6}}, true, true},
      {"kind 4 writes no flag word", make(1, 64, 4, 100, 20, 4, 40, 4), 64, 1, {{4, 42}, {20, 0x67666564}}, true, true},
      {"entry 2", make(2, 64, 0, 0, 0, 0, 0, 3), 64, 1, {{4, 43}}, false, true},
      {"entry 3 is no export", make(3, 64, 0, 0, 0, 0, 0, 3), 64, 0, {}, false, true},
      {"copy ending at the output's end", make(1, 64, 4, 100, 60, 0, 0, 3), 64, 1, {{4, 42}, {60, 0x67666564}}, false,
       true},
      {"copy one past the output", make(1, 64, 4, 100, 61, 0, 0, 3), 64, 0, {{4, 3}}, false, false},
      {"length that wraps in 32 bits", make(1, 64, 0xFFFFFF00, 0x100, 8, 0, 0, 3), 64, 0, {{4, 3}}, false, false},
      {"input offset past the block", make(1, 64, 4, 357, 20, 0, 0, 3), 64, 0, {{4, 3}}, false, false},
      {"flag word of 2 bytes", make(1, 64, 0, 0, 0, 2, 40, 3), 64, 0, {{4, 3}}, false, false},
      {"flag word past the output", make(1, 64, 0, 0, 0, 4, 61, 3), 64, 0, {{4, 3}}, false, false},
      {"used beyond the output", make(1, 65, 0, 0, 0, 0, 0, 3), 64, 0, {{4, 3}}, false, false},
      {"used below 8", make(1, 7, 0, 0, 0, 0, 0, 3), 64, 0, {{4, 3}}, false, false},
      {"output of 7 bytes", make(1, 7, 0, 0, 0, 0, 0, 3), 7, 0, {}, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes out = Output(c.out_size);
    EXPECT_EQ(Run(kEscapeDevmodeCall, c.block, &out), c.result);
    Bytes want(c.out_size, kFill);
    for (const auto& [at, v] : c.fields) std::memcpy(want.data() + at, &v, 4);
    EXPECT_EQ(out, want);
    const std::string log = Log();
    // The entry 3 row shows the difference between the two kinds of failure: its bounds are fine,
    // so the library is loaded before the call fails.
    EXPECT_EQ(log.find("load") != std::string::npos, c.loaded);
    // Reads as "if it was loaded, it was also freed". The reference count below checks the same
    // from the platform's side.
    EXPECT_EQ(log.find("load") == std::string::npos || log.find("free") != std::string::npos, true);
    EXPECT_EQ(PlatformModuleRefs("zorkui64.dll"), 0u);
    (void)c.copied;
  }
  // The entry sees both areas of the block, and the kind and value.
  Bytes out = Output(64);
  // The area at 24 starts with the bytes 18 19 1a 1b, the hex form of 24 to 27, which is what the
  // log shows for it. Lengths of 0 reach the entry as null pointers for data and flag.
  ASSERT_EQ(Run(kEscapeDevmodeCall, make(1, 64, 0, 0, 0, 0, 0, 5), &out), 1u);
  const std::string log = Log();
  EXPECT_NE(log.find("KWDeviceMode printer=1 a=18191a1b"), std::string::npos) << log;
  EXPECT_NE(log.find("kind=5 value=77 data=null flag=null"), std::string::npos);
  // Block size against the input, header, and entry 2 when only entry 1 exists.
  Bytes big = make(1, 64, 0, 0, 0, 0, 0, 3);
  Put(&big, 0, 361);
  out = Output(64);
  EXPECT_EQ(Run(kEscapeDevmodeCall, big, &out), 0u);
  ExpectOnly(out, {{4, 3}});
  Bytes wrong = make(1, 64, 0, 0, 0, 0, 0, 3);
  // This escape wants version 0x10001, while most of the others here use 0x10000.
  Put(&wrong, 4, 0x10000);
  out = Output(64);
  EXPECT_EQ(Run(kEscapeDevmodeCall, wrong, &out), 0u);
  ExpectOnly(out, {{4, 3}});
  // A missing entry leaves the output as it was, unlike a failed bound, which writes the status 3.
  PlatformHideExport("zorkui64.dll", "KWDeviceMode2", TRUE);
  out = Output(64);
  EXPECT_EQ(Run(kEscapeDevmodeCall, make(2, 64, 0, 0, 0, 0, 0, 3), &out), 0u);
  EXPECT_EQ(out, Output(64));
  Log();

  // Which entry the library has.
  struct Which {
    bool hide1, hide2;
    std::vector<std::pair<size_t, uint32_t>> fields;
  };
  // The answer is 1 when KWDeviceMode exists, 2 when only KWDeviceMode2 does, and no write at all
  // when both are hidden. The result is 4 in the three cases, so a caller must look at the output.
  for (const Which& w : {Which{false, false, {{0, 1}}}, Which{true, false, {{0, 2}}}, Which{true, true, {}}}) {
    PlatformHideExport("zorkui64.dll", "KWDeviceMode", w.hide1);
    PlatformHideExport("zorkui64.dll", "KWDeviceMode2", w.hide2);
    out = Output(8);
    EXPECT_EQ(Run(kEscapeDevmodeExport, BlockM(12, FourCc('z', 'o', 'r', 'e'), 0x10000), &out), 4u);
    ExpectOnly(out, w.fields);
  }
  out = Output(8);
  // A wrong magic also returns 4 and shows only in the untouched output.
  EXPECT_EQ(Run(kEscapeDevmodeExport, BlockM(12, kZorp, 0x10000), &out), 4u);
  EXPECT_EQ(out, Output(8));
}

TEST_F(PrivateEscapes, DataCopyWithResultFields) {
  // The source area at 400 holds the low byte of each offset, so four bytes from 400 (0x190) are
  // 90 91 92 93 and read back as 0x93929190. The words at 348, 352 and 356 are the ones that come
  // back at output offsets 4, 8 and 12.
  auto make = [](uint32_t used, uint32_t length, uint32_t in_at, uint32_t out_at) {
    Bytes b = BlockS(464, kZorp, 0x10000);
    for (size_t i = 400; i < 464; ++i) b[i] = static_cast<uint8_t>(i);
    Put(&b, 336, length);
    Put(&b, 340, in_at);
    Put(&b, 344, out_at);
    Put(&b, 348, 11);
    Put(&b, 352, 22);
    Put(&b, 356, 33);
    Put(&b, 360, used);
    return b;
  };
  Bytes out = Output(32);
  EXPECT_EQ(Run(kEscapeDataCopy, make(32, 4, 400, 20), &out), 1u);
  ExpectOnly(out, {{4, 11}, {8, 22}, {12, 33}, {20, 0x93929190}});
  struct Bad {
    Bytes block;
    size_t out_size;
    bool status;
  };
  // The copies miss by one byte: 461 + 4 is 465 in a block of 464, and 29 + 4 is 33 in an output
  // of 32. 0xFFFFFFF0 wraps in 32 bits with either offset, giving 0x10 with 0x20 and 0 with 16.
  // The last row has 15 bytes of output, too few for a status that ends at 16.
  const Bad kBad[] = {{make(15, 0, 0, 0), 32, true},        {make(33, 0, 0, 0), 32, true},
                      {make(32, 4, 461, 20), 32, true},     {make(32, 0xFFFFFFF0, 0x20, 16), 32, true},
                      {make(32, 4, 400, 29), 32, true},     {make(16, 0, 0, 0), 15, false}};
  for (const Bad& b : kBad) {
    out = Output(b.out_size);
    EXPECT_EQ(Run(kEscapeDataCopy, b.block, &out), 0u);
    if (b.status) {
      // The status 5 lands in the field that carries the block's third result word on success, so
      // the field has meaning only together with the result.
      ExpectOnly(out, {{12, 5}});
    } else {
      EXPECT_EQ(out, Output(b.out_size));
    }
  }
}

TEST_F(PrivateEscapes, PathsOfTheLibraryFolders) {
  const std::u16string config = UiLibraryWinPath();
  // Keeps the trailing backslash, so that a file name can be appended directly.
  const std::u16string folder = config.substr(0, config.rfind(u'\\') + 1);
  // Item 105 holds a name with a parent folder in it, and 106 is not set here; the rows for
  // kEscapeFilePathF rely on both.
  UseAlteredModel({{"root 75", "root 75 : wstr zoradd32.dll"},
                   {"root 76", "root 76 : wstr zoradd64.dll"},
                   {"root 103", "root 103 : wstr zorx32.dll"},
                   {"root 104", "root 104 : wstr zorx64.dll"},
                   {"root 105", "root 105 : wstr ..\\x.dll"},
                   {"root 107", "root 107 : wstr zg.dat"}});
  // The vector is zeroed and one character longer than the text, which supplies the terminator
  // that the returned sizes include.
  auto as_bytes = [](const std::u16string& s) {
    Bytes b((s.size() + 1) * 2, 0);
    std::memcpy(b.data(), s.data(), s.size() * 2);
    return b;
  };
  auto block = [](uint32_t magic, uint32_t bitness) {
    Bytes b = BlockM(16, magic, 0x10000);
    Put(&b, 12, bitness);
    return b;
  };
  const uint32_t kZore = FourCc('z', 'o', 'r', 'e');
  struct Case {
    const char* what;
    const char16_t* registry;  // AddOnModulePath, null for none
    uint32_t code, magic, bitness;
    std::u16string path;       // empty: result 0
    uint32_t result_if_empty;
  };
  // Each code accepts its own magic only, as the row that sends C8's constant to CA shows. The
  // registry folder is used for the 32-bit add-on path alone, and a missing backslash is added. A
  // wrong constant for that path returns 522 with the output untouched, where the other refusals
  // return 0.
  const Case kCases[] = {
      {"32 from the registry", u"C:\\Addon\\", kEscapeAddonPath, kZore, 32, u"C:\\Addon\\zoradd32.dll", 0},
      {"registry folder without backslash", u"C:\\Addon", kEscapeAddonPath, kZore, 32, u"C:\\Addon\\zoradd32.dll", 0},
      {"32 without the value", nullptr, kEscapeAddonPath, kZore, 32, folder + u"zoradd32.dll", 0},
      {"64 ignores the registry", u"C:\\Addon\\", kEscapeAddonPath, kZore, 64, folder + u"zoradd64.dll", 0},
      {"bitness 48", nullptr, kEscapeAddonPath, kZore, 48, u"", 0},
      {"wrong constant", nullptr, kEscapeAddonPath, kZorp, 32, u"", 522},
      {"item 103", nullptr, kEscapeFilePathE, FourCc('z', 'r', 'n', 'e'), 32, folder + u"zorx32.dll", 0},
      {"item 104", nullptr, kEscapeFilePathE, FourCc('z', 'r', 'n', 'e'), 64, folder + u"zorx64.dll", 0},
      {"bitness 48 for C8", nullptr, kEscapeFilePathE, FourCc('z', 'r', 'n', 'e'), 48, u"", 0},
      {"a name that climbs", nullptr, kEscapeFilePathF, FourCc('z', 'r', 'n', 'f'), 32, u"", 0},
      {"no item 106", nullptr, kEscapeFilePathF, FourCc('z', 'r', 'n', 'f'), 64, u"", 0},
      {"item 107", nullptr, kEscapeFilePathG, FourCc('z', 'r', 'n', 'g'), 32, folder + u"zg.dat", 0},
      {"C8's constant for CA", nullptr, kEscapeFilePathG, FourCc('z', 'r', 'n', 'e'), 32, u"", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Starts each row with a clean registry; the folder set by one row would otherwise still be
    // found by the row that tests its absence.
    RarivaRegistryReset();
    if (c.registry != nullptr) {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                (std::u16string(u"SOFTWARE\\Mirel\\Dozor\\PrinterDriverInstaller\\") + kTestDriver).c_str(),
                                0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      const std::u16string v = c.registry;
      // The byte count includes the terminating zero, as a REG_SZ value should.
      ASSERT_EQ(RegSetValueExW(key, u"AddOnModulePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                               static_cast<DWORD>((v.size() + 1) * 2)),
                ERROR_SUCCESS);
      RegCloseKey(key);
    }
    const Bytes in = block(c.magic, c.bitness);
    if (c.path.empty()) {
      Bytes out = Output(600);
      EXPECT_EQ(Run(c.code, in, &out), c.result_if_empty);
      EXPECT_EQ(out, Output(600));
      continue;
    }
    // Tries the same request with no output, one byte too few and two bytes too many. The size
    // needed comes back each time, but the path is written only when it fits whole, never cut
    // short, and the spare bytes stay as they were.
    const Bytes want = as_bytes(c.path);
    const auto bytes = static_cast<uint32_t>(want.size());
    Bytes none;
    EXPECT_EQ(Run(c.code, in, &none), bytes);
    Bytes short_out = Output(want.size() - 1);
    EXPECT_EQ(Run(c.code, in, &short_out), bytes);
    EXPECT_EQ(short_out, Output(want.size() - 1));
    Bytes out = Output(want.size() + 2);
    EXPECT_EQ(Run(c.code, in, &out), bytes);
    Bytes expected = want;
    expected.push_back(kFill);
    expected.push_back(kFill);
    EXPECT_EQ(out, expected);
  }
  EXPECT_EQ(Log(), "");

  // The usage-log folder, wide and ANSI.
  WCHAR drvlog[kWorkPathChars] = {};
  // The expected folder comes from the driver's own function, so the test holds wherever the
  // fixture places it.
  GetDrvlogFolderForPrinter(printer_, drvlog, kWorkPathChars);
  const std::u16string wide = drvlog;
  ASSERT_FALSE(wide.empty());
  // This block has its magic first and no size field. Mode 2 asks for wide characters and mode 1
  // for ANSI; the word at 8 must be 10.
  auto kwlg = [](uint32_t mode) {
    Bytes b(16, 0);
    Put(&b, 0, FourCc('K', 'W', 'L', 'G'));
    Put(&b, 4, 0x1000000);
    Put(&b, 8, 10);
    Put(&b, 12, mode);
    return b;
  };
  Bytes out = Output(wide.size() * 2 + 2);
  EXPECT_EQ(Run(kEscapeUsageLogFolder, kwlg(2), &out), wide.size() * 2 + 2);
  EXPECT_EQ(out, as_bytes(wide));
  // One byte too few gives 0 here, unlike the path escapes above, which return the size needed.
  out = Output(wide.size() * 2 + 1);
  EXPECT_EQ(Run(kEscapeUsageLogFolder, kwlg(2), &out), 0u);
  EXPECT_EQ(out, Output(wide.size() * 2 + 1));
  const std::string ansi = WideToUtf8(wide);
  out = Output(ansi.size() + 1);
  EXPECT_EQ(Run(kEscapeUsageLogFolder, kwlg(1), &out), ansi.size() + 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data())), ansi);
  out = Output(ansi.size());
  EXPECT_EQ(Run(kEscapeUsageLogFolder, kwlg(1), &out), 0u);
  EXPECT_EQ(out, Output(ansi.size()));
  out = Output(600);
  EXPECT_EQ(Run(kEscapeUsageLogFolder, kwlg(3), &out), 0u);
  Bytes bad = kwlg(2);
  Put(&bad, 8, 11);
  EXPECT_EQ(Run(kEscapeUsageLogFolder, bad, &out), 0u);
  // The same buffer went through the mode 3 call and the call with the bad word, so this one
  // comparison covers both.
  EXPECT_EQ(out, Output(600));
}

TEST_F(PrivateEscapes, SettingsManagerBridge) {
  const uint32_t kZrnh = FourCc('z', 'r', 'n', 'h');
  // MgrUpdateDevmode's 7 is expected back at output offset 12, apart from the escape's own result
  // of 1.
  Script("OpenMgr 0\nMgrUpdateDevmode 7\n");
  // Operation 1: a handle comes back in two halves.
  Bytes open = BlockS(52, kZrnh, 0x10000);
  Put(&open, 12, 1);
  Put(&open, 24, 48);  // the first argument: the block's last word
  // Stored low byte first, so the entry's log shows the argument as a4a3a2a1. It fills bytes 48 to
  // 51, the last that a 52-byte block has.
  Put(&open, 48, 0xA1A2A3A4);
  Bytes out = Output(36);
  ASSERT_EQ(Run(kEscapeSettingsManager, open, &out), 1u);
  // The high half is at 16 and the low half at 20. Later operations must send them back in the
  // same order.
  const uint64_t handle = uint64_t{Get(out, 16)} << 32 | Get(out, 20);
  EXPECT_NE(handle, 0u);
  // The handle's value can't be known beforehand, so its halves are compared with themselves. What
  // this checks is that the other fields are 0 and that the first 12 bytes are not written.
  ExpectOnly(out, {{12, 0}, {16, Get(out, 16)}, {20, Get(out, 20)}, {24, 0}, {28, 0}, {32, 0}});
  EXPECT_NE(Log().find("OpenMgr arg=a4a3a2a1"), std::string::npos);

  // Operation 6 with an input device mode and room for the output one: copied first.
  Bytes update = BlockS(52 + 220, kZrnh, 0x10000);
  Put(&update, 12, 6);
  Put(&update, 16, static_cast<uint32_t>(handle >> 32));
  Put(&update, 20, static_cast<uint32_t>(handle));
  Put(&update, 44, 52);
  for (size_t i = 0; i < 220; ++i) update[52 + i] = static_cast<uint8_t>(i);
  update[52 + 74] = 3;  // dmCopies
  update[52 + 75] = 0;
  // Exactly enough: the 36-byte header plus a device mode of 220 bytes.
  out = Output(256);
  ASSERT_EQ(Run(kEscapeSettingsManager, update, &out), 1u);
  EXPECT_EQ(Get(out, 12), 7u);
  EXPECT_EQ(Get(out, 28), 36u);
  EXPECT_EQ(Get(out, 32), 220u);
  EXPECT_EQ(out[36 + 74], 6u);  // the library doubled the copies it was given
  // An untouched byte of the pattern, showing that the input device mode was copied to the output
  // and not just its copies field.
  EXPECT_EQ(out[36 + 10], 10u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 36 + 220, out.end()), Bytes(0, 0));
  // No room for the output device mode: none is passed, the fields say 0.
  out = Output(255);
  // One byte less than needed is no failure: the call runs without an output device mode and
  // reports offset and size 0.
  ASSERT_EQ(Run(kEscapeSettingsManager, update, &out), 1u);
  EXPECT_EQ(Get(out, 28), 0u);
  EXPECT_EQ(Get(out, 32), 0u);
  EXPECT_EQ(Bytes(out.begin() + 36, out.end()), Bytes(255 - 36, kFill));
  Log();

  struct Bad {
    const char* what;
    size_t field, value;
    size_t in_size;  // SIZE_MAX: the block's own size
  };
  // Each row spoils one thing in a request that worked above. The block has 272 bytes, so an
  // argument at 269 and a device mode at 53 both end at 273. 0xFFFFFF40 + 220 wraps to 28 in 32
  // bits and would look valid there. The last row leaves the fields as they are and passes only
  // 100 bytes.
  const Bad kBad[] = {{"size field unequal to the input", 0, 53, SIZE_MAX},
                      {"first argument past the block", 24, 52 + 220 - 3, SIZE_MAX},
                      {"second argument far out", 32, 0x7FFFFFFF, SIZE_MAX},
                      {"device mode ending past the block", 44, 53, SIZE_MAX},
                      {"device mode offset that wraps", 44, 0xFFFFFF40, SIZE_MAX},
                      {"unknown operation", 12, 9, SIZE_MAX},
                      {"input shorter than the size field", 12, 6, 100}};
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.what);
    Bytes in = update;
    Put(&in, b.field, static_cast<uint32_t>(b.value));
    out = Output(256);
    EXPECT_EQ(Run(kEscapeSettingsManager, in, &out, b.in_size), 0u);
    EXPECT_EQ(out, Output(256));
    EXPECT_EQ(Log(), "");  // never loaded
  }
  // The 36-byte reply header is the least output accepted.
  out = Output(35);
  EXPECT_EQ(Run(kEscapeSettingsManager, update, &out), 0u);
  EXPECT_EQ(out, Output(35));
  PlatformHideExport("zorkui64.dll", "OpenMgr", TRUE);
  out = Output(36);
  EXPECT_EQ(Run(kEscapeSettingsManager, open, &out), 0u);
  EXPECT_EQ(out, Output(36));
  // The handle from operation 1 was never closed, yet no reference to the library is left: an open
  // handle does not keep it loaded between escapes.
  EXPECT_EQ(PlatformModuleRefs("zorkui64.dll"), 0u);
}

TEST_F(PrivateEscapes, MaintenanceBridge) {
  const uint32_t kZrni = FourCc('z', 'r', 'n', 'i');
  Bytes open = BlockS(56, kZrni, 0x10000);
  Put(&open, 12, 1);
  Bytes out = Output(44);
  // The reply header has 44 bytes here, against 36 for the settings manager. The handle halves sit
  // at 16 and 20 in both.
  ASSERT_EQ(Run(kEscapeMaintenance, open, &out), 1u);
  const uint32_t high = Get(out, 16), low = Get(out, 20);
  struct Case {
    const char* what;
    uint32_t area_size;
    size_t out_size;
    uint32_t area_at, area_given, count;
  };
  // An area that doesn't fit is left out and the call still returns 1, with a count of 0. 44 + 16
  // is 60, so 59 bytes are one too few. 44 + 0xFFFFFFD4 is 0 in 32 bits and would seem to fit any
  // output.
  const Case kCases[] = {{"16 bytes of area in 60", 16, 60, 44, 16, 2},
                         {"area one short", 16, 59, 0, 0, 0},
                         {"size that wraps 44 + size", 0xFFFFFFD4, 44, 0, 0, 0},
                         {"no area", 0, 100, 0, 0, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes e = BlockS(56, kZrni, 0x10000);
    Put(&e, 12, 4);
    Put(&e, 16, high);
    Put(&e, 20, low);
    Put(&e, 52, c.area_size);
    out = Output(c.out_size);
    ASSERT_EQ(Run(kEscapeMaintenance, e, &out), 1u);
    EXPECT_EQ(Get(out, 28), c.count);
    EXPECT_EQ(Get(out, 36), c.area_at);
    EXPECT_EQ(Get(out, 40), c.area_given);
    // Nothing past the header unless an area was given, and only within it.
    for (size_t i = 44 + c.area_given; i < c.out_size; ++i) ASSERT_EQ(out[i], kFill) << i;
    if (c.area_given == 16) {
      // The entries are 8 bytes apart, so the 16 bytes of area hold the two that the count
      // reports.
      EXPECT_EQ(Get(out, 44), 100u);
      EXPECT_EQ(Get(out, 52), 101u);
    }
  }
  // Close clears the handle; a bad header or size loads nothing.
  Bytes close = BlockS(56, kZrni, 0x10000);
  Put(&close, 12, 2);
  Put(&close, 16, high);
  Put(&close, 20, low);
  out = Output(44);
  ASSERT_EQ(Run(kEscapeMaintenance, close, &out), 1u);
  // The reply carries a zero handle, so a caller that stores it back can't go on using the closed
  // one.
  EXPECT_EQ(Get(out, 16), 0u);
  EXPECT_EQ(Get(out, 20), 0u);
  EXPECT_EQ(Get(out, 12), 0u);
  // Drops the entries of the calls so far; the last check of the log is then about the refused
  // requests alone.
  Log();
  Bytes bad = close;
  Put(&bad, 4, 0x10001);
  out = Output(44);
  EXPECT_EQ(Run(kEscapeMaintenance, bad, &out), 0u);
  // The block's size field says 56 while 60 bytes are passed; a longer input is refused just like
  // a shorter one.
  EXPECT_EQ(Run(kEscapeMaintenance, close, &out, 60), 0u);
  Bytes far = close;
  // An argument at 54 has only two bytes left in the 56-byte block.
  Put(&far, 24, 54);
  EXPECT_EQ(Run(kEscapeMaintenance, far, &out), 0u);
  EXPECT_EQ(out, Output(44));
  EXPECT_EQ(Log(), "");
}
