#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#define ASUS_FILE_ID 10700
#include "ostra/arr/as/asus/asus.h"

namespace {

// A stream that takes `accept` writes, then refuses every write with `errcode`.
struct TestStream {
  GIO_Stream pub;
  GIO_StreamOps ops{};
  std::vector<uint8_t> bytes;
  int accept = 1 << 30;
  int writes = 0;
  int32_t errcode = 28;

  TestStream() {
    ops.gso_Write = [](const void* data, uint64_t size, uint64_t count, void* impl) -> uint64_t {
      auto* t = static_cast<TestStream*>(impl);
      ++t->writes;
      if (t->accept-- <= 0) return 0;
      const auto* b = static_cast<const uint8_t*>(data);
      t->bytes.insert(t->bytes.end(), b, b + size * count);
      return count;
    };
    ops.gso_Errcode = [](void* impl) { return static_cast<TestStream*>(impl)->errcode; };
    pub = GIO_Stream{this, 0, &ops};
  }
};

struct Holder {
  GER_InstWithDiag h;
  Holder() { GER_with_diag_init(&h); }
  GER_Inst* get() { return &h.gid_Base; }
  uint32_t code() const { return h.gid_Base.ger_Category << 16 | h.gid_Base.ger_Number; }
};

using Bytes = std::vector<uint8_t>;

TEST(Asus, WritersStoreLittleEndian) {
  TestStream s;
  Holder err;
  ASSERT_TRUE(ASUS_serialise_uint8(&s.pub, 0xAB, err.get()));
  ASSERT_TRUE(ASUS_serialise_uint16(&s.pub, 0x012D, err.get()));
  ASSERT_TRUE(ASUS_serialise_uint32(&s.pub, 0x01020304, err.get()));
  ASSERT_TRUE(ASUS_serialise_uint64(&s.pub, 0x0102030405060708ull, err.get()));
  ASSERT_TRUE(ASUS_serialise_float(&s.pub, 1.0f, err.get()));
  ASSERT_TRUE(ASUS_serialise_double(&s.pub, -2.5, err.get()));
  const Bytes expected = {0xAB, 0x2D, 0x01, 0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06,
                          0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x80, 0x3F, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xC0};
  EXPECT_EQ(s.bytes, expected);
  EXPECT_EQ(s.writes, 6);  // one write a field
  EXPECT_FALSE(GER_get_category(err.get(), nullptr));
}

TEST(Asus, Blocks) {
  TestStream s;
  Holder err;
  ASSERT_TRUE(arsd_serialise_end_block(&s.pub, err.get()));
  EXPECT_EQ(s.bytes, (Bytes{0x10, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01}));
  s.bytes.clear();
  ASSERT_TRUE(arsd_serialise_value_block(&s.pub, 0, err.get()));
  EXPECT_EQ(s.bytes, (Bytes{0x10, 0x04, 0x00, 0x00, 0x00, 0x0B, 0x00, 0xC8, 0x00, 0x00, 0x00, 0x00}));
  s.bytes.clear();
  ASSERT_TRUE(arsd_serialise_value_block(&s.pub, 0x11223344, err.get()));
  EXPECT_EQ(Bytes(s.bytes.end() - 4, s.bytes.end()), (Bytes{0x44, 0x33, 0x22, 0x11}));
}

// Records the class keys and codes of every raise.
struct Raise {
  std::string key;
  uint32_t code;
};
std::vector<Raise>* g_raises;
void record_raise(void*, const GER_Inst*, GER_Formatter f, const char* key, GER_Pair pair,
                  const GER_Diag*) {
  if (f == ger_format_raise && g_raises) {
    g_raises->push_back({key ? key : "", pair.gp_Category << 16 | pair.gp_Number});
  }
}

TEST(Asus, StreamFailingMidRecordStopsAtTheFirstFailure) {
  const Bytes full = {0x10, 0x04, 0x00, 0x00, 0x00, 0x0B, 0x00, 0xC8, 0x78, 0x56, 0x34, 0x12};
  // Fields of the value block: u8, u32, u16, u8, u32, with their writers' lines.
  const struct { int accepted; size_t kept; uint32_t line; } fields[] = {
      {0, 0, 312}, {1, 1, 176}, {2, 5, 244}, {3, 7, 312}, {4, 8, 176}};
  for (int32_t errcode : {28, 108}) {
    for (const auto& f : fields) {
      TestStream s;
      s.accept = f.accepted;
      s.errcode = errcode;
      Holder err;
      std::vector<Raise> raises;
      g_raises = &raises;
      GER_ReportHook hook{nullptr, record_raise}, old;
      GER_report_hook_exchange(&old, &hook);
      const bool ok = arsd_serialise_value_block(&s.pub, 0x12345678, err.get());
      GER_report_hook_exchange(nullptr, &old);
      g_raises = nullptr;
      SCOPED_TRACE(f.accepted);
      EXPECT_FALSE(ok);
      EXPECT_EQ(s.writes, f.accepted + 1);  // nothing tried after the failure
      EXPECT_EQ(s.bytes, Bytes(full.begin(), full.begin() + f.kept));
      EXPECT_EQ(err.h.gid_Base.ger_ClassKey, std::string("ARR_ErrNum"));
      EXPECT_EQ(err.code(), errcode == 108 ? 5u : 3u);
      EXPECT_EQ(err.h.gid_Base.ger_Location, 10700u * 100000u + f.line);
      ASSERT_EQ(raises.size(), 2u);
      EXPECT_EQ(raises[0].key, "GIO_Error");
      EXPECT_EQ(raises[0].code, static_cast<uint32_t>(errcode));
      EXPECT_EQ(raises[1].key, "ARR_ErrNum");
    }
  }
}

}  // namespace
