/*
 * Raises errors into the holder classes and reads their texts back by key, to pin down what is
 * stored, cut, copied and dropped. Raise fills a diagnostic record on the stack and Prop turns the
 * answer into a string, so most checks are plain comparisons. The holders keep texts in areas of
 * limited size, which is why the cases centre on exact lengths and on raising a holder with a text
 * it returned itself. Legacy holders come from an allocator and must be destroyed before it; the
 * others live on the stack. The last tests cover the error chain and the order in which keys are
 * listed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"

namespace {

// Keeps two answers apart: "(none)" means the holder has no such property, an empty string means
// the property exists but holds no text.
std::string Prop(const GER_Inst* h, const char* key) {
  const char* v = GER_get_string_property(h, key, nullptr);
  return v != nullptr ? v : "(none)";
}

// The record is gone when this returns, and some callers pass the text of a temporary string, so
// later reads depend on the holder having its own copy. The record's order is message, function,
// file, revision, unlike the parameters here.
void Raise(GER_Inst* h, uint32_t code, const char* message, const char* file = nullptr,
           const char* revision = nullptr, const char* function = nullptr) {
  const GER_Diag diag = {GER_location(12, 34), message, function, file, revision};
  GER_raise(h, "ARR_ErrNum", code, &diag);
}

// Declared first in a test, it is destroyed last, after the explicit GER_destroy of the holders
// made from it.
struct MaAllocator {
  GMM_Inst* gmm;
  MaAllocator() {
    GMM_MaConfig config = {1, "test"};
    gmm = GMM_ma_create(&config);
  }
  ~MaAllocator() { GMM_delete(gmm); }
};

TEST(GerWithDiag, PacksTextsIntoTheAreaAndCutsAsItAllows) {
  struct Case {
    const char* name;
    std::string path, message;
    const char* revision;
    const char* function;
    std::string file, stored_message, stored_revision, stored_function;
  };
  const std::string long_message(200, 'm');
  const std::string long_name(120, 'f');
  // The file name is placed first, then the message, and revision and function get what is left.
  // Where texts are cut, file and message with their terminators fill 108 bytes: 7 + 1 + 99 + 1
  // for the long message, 106 + 1 + 0 + 1 for the long file name. The mark ">>" counts towards the
  // length, so 97 characters of the message survive. A name of exactly 106 fits whole and gets no
  // mark.
  const Case cases[] = {
      {"all fit", "/src/x/gos.cpp", "oops", "$Revision: 17657 $", "gos_fn", "gos.cpp", "oops",
       "17657", "gos_fn"},
      {"long message", "/src/x/gos.cpp", long_message, "$Revision: 17657 $", "gos_fn", "gos.cpp",
       std::string(97, 'm') + ">>", "", ""},
      {"long file name, no message", long_name, "", "$Revision: 1 $", "fn",
       std::string(104, 'f') + ">>", "", "", ""},
      // The file takes the whole room: the message is stored empty, the file keeps its mark.
      {"long file name and message", long_name, "abc", "$Revision: 1 $", "fn",
       std::string(104, 'f') + ">>", "", "", ""},
      {"file of exactly 106", std::string(106, 'g'), "abc", nullptr, nullptr,
       std::string(106, 'g'), "", "", ""},
      {"no texts", "", "", nullptr, nullptr, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GER_InstWithDiag h;
    GER_with_diag_init(&h);
    // An empty path is passed as a null file, but an empty message stays an empty string, so the
    // last case covers both forms of a missing text.
    Raise(&h.gid_Base, 0x00010002, c.message.c_str(), c.path.empty() ? nullptr : c.path.c_str(),
          c.revision, c.function);
    EXPECT_EQ(Prop(&h.gid_Base, GER_key_file), c.file);
    EXPECT_EQ(Prop(&h.gid_Base, GER_key_message), c.stored_message);
    EXPECT_EQ(Prop(&h.gid_Base, GER_key_revision), c.stored_revision);
    EXPECT_EQ(Prop(&h.gid_Base, GER_key_function), c.stored_function);
  }
}

TEST(GerWithDiag, EmptyHolderReadsEmptyAndReRaiseFromOwnMessageKeepsIt) {
  GER_InstWithDiag h;
  GER_with_diag_init(&h);
  EXPECT_EQ(Prop(&h.gid_Base, GER_key_message), "");
  Raise(&h.gid_Base, 5, "first message", "/a/b/c.cpp", "$Revision: 3 $", "fn");
  // The message text lies in the holder's own area.
  const char* own = GER_get_string_property(&h.gid_Base, GER_key_message, nullptr);
  // The file name grows from 5 to 25 characters, so the layout shifts while the message is still
  // being read from the same area. Writing the new texts without regard to that overlap would
  // damage the message.
  Raise(&h.gid_Base, 6, own, "/a/much_longer_file_name.cpp", "$Revision: 3 $", "fn");
  EXPECT_EQ(Prop(&h.gid_Base, GER_key_message), "first message");
  EXPECT_EQ(Prop(&h.gid_Base, GER_key_file), "much_longer_file_name.cpp");
  GER_clear(&h.gid_Base);
  EXPECT_EQ(Prop(&h.gid_Base, GER_key_message), "");
}

TEST(GerLegacy, CapacityZeroHasNoMessageOrPrefix) {
  MaAllocator ma;
  // The fifth argument is the capacity of the text area. With 0 the two message properties are
  // absent, not empty, though an error is held.
  GER_InstLegacy* h = GER_legacy_instance_create(ma.gmm, nullptr, 0, 0, 0, "");
  ASSERT_NE(h, nullptr);
  Raise(&h->gil_Base, 3, "text");
  EXPECT_EQ(Prop(&h->gil_Base, GER_key_message), "(none)");
  EXPECT_EQ(Prop(&h->gil_Base, GER_key_prefix), "(none)");
  GER_destroy(&h->gil_Base);
}

TEST(GerLegacy, PrefixIsNameThenMessageAndAFullAreaStaysTerminated) {
  MaAllocator ma;
  GER_InstLegacy* h = GER_legacy_instance_create(ma.gmm, nullptr, -1, 0, 512, "tapo: ");
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(GER_isa(&h->gil_Base, &GER_class_legacy));
  EXPECT_TRUE(GER_isa(&h->gil_Base, &GER_class_inst));
  // The legacy class descends from the base class but not from the one with diagnostics, so a
  // legacy holder must not be cast to GER_InstWithDiag.
  EXPECT_FALSE(GER_isa(&h->gil_Base, &GER_class_with_diag));
  EXPECT_EQ(Prop(&h->gil_Base, GER_key_prefix), "");  // no error held
  Raise(&h->gil_Base, 3, "x", "/s/tapo.cpp", "$Revision: 18001 $");
  EXPECT_EQ(Prop(&h->gil_Base, GER_key_prefix), "tapo: x");
  EXPECT_EQ(Prop(&h->gil_Base, GER_key_message), "x");
  EXPECT_EQ(Prop(&h->gil_Base, GER_key_file), "tapo.cpp");
  EXPECT_EQ(Prop(&h->gil_Base, GER_key_revision), "18001");
  const char* text = nullptr;
  // The details give the text with the name in front, unlike the message property, which leaves
  // the name out.
  ASSERT_TRUE(GER_get_details(&h->gil_Base, nullptr, nullptr, nullptr, &text));
  EXPECT_STREQ(text, "tapo: x");

  // A message that fills the whole area: the byte behind it ends it, nothing overruns.
  const std::string full(512, 'z');
  // 516 characters go in and 512 come back. Unlike the holder with diagnostics, this one cuts
  // without a ">>" mark, and no room is left for the file name.
  Raise(&h->gil_Base, 3, (full + "tail").c_str(), "/s/tapo.cpp", "$Revision: 18001 $");
  EXPECT_EQ(Prop(&h->gil_Base, GER_key_message), full);
  EXPECT_EQ(Prop(&h->gil_Base, GER_key_file), "");
  GER_destroy(&h->gil_Base);
}

TEST(GerLegacy, ReRaiseFromOwnPrefixAndCopyRewritesFileAndRevision) {
  MaAllocator ma;
  GER_InstLegacy* h = GER_legacy_instance_create(ma.gmm, nullptr, -1, 0, 64, "DUDU: ");
  ASSERT_NE(h, nullptr);
  Raise(&h->gil_Base, 3, "short", "/s/one.cpp", "$Revision: 7 $");
  // The prefix already contains the name, so the name becomes part of the new message. The source
  // is the holder's own text and must be read before it is overwritten.
  Raise(&h->gil_Base, 4, GER_get_string_property(&h->gil_Base, GER_key_prefix, nullptr), "/s/one.cpp",
        "$Revision: 7 $");
  EXPECT_EQ(Prop(&h->gil_Base, GER_key_message), "DUDU: short");

  // A longer message copied in: file and revision follow it, not fragments of the old texts.
  GER_InstWithDiag d;
  GER_with_diag_init(&d);
  Raise(&d.gid_Base, 9, "a much longer message text", "/q/two.cpp", "$Revision: 88 $");
  // The message grows from 11 to 26 characters, so file and revision have to be written anew
  // behind it. All three texts fit in the 64 bytes.
  GER_copy(&h->gil_Base, &d.gid_Base);
  EXPECT_EQ(h->gil_Base.ger_Number, 9u);
  EXPECT_EQ(Prop(&h->gil_Base, GER_key_message), "a much longer message text");
  EXPECT_EQ(Prop(&h->gil_Base, GER_key_file), "two.cpp");
  EXPECT_EQ(Prop(&h->gil_Base, GER_key_revision), "88");

  // And back: a WithDiag copy of a legacy holder keeps its three texts.
  GER_InstWithDiag back;
  GER_with_diag_init(&back);
  Raise(&h->gil_Base, 10, "legacy msg", "/z/three.cpp", "$Revision: 17657 $");
  GER_copy(&back.gid_Base, &h->gil_Base);
  // A copy transfers the contents; the destination keeps its own class.
  EXPECT_EQ(back.gid_Base.ger_Class, &GER_class_with_diag);
  EXPECT_EQ(Prop(&back.gid_Base, GER_key_message), "legacy msg");
  EXPECT_EQ(Prop(&back.gid_Base, GER_key_file), "three.cpp");
  EXPECT_EQ(Prop(&back.gid_Base, GER_key_revision), "17657");
  GER_destroy(&h->gil_Base);
}

TEST(GerLegacy, CreationFailsWhenTheAllocatorRefuses) {
  struct Refuse {
    static void* Alloc(void* ctx, uint64_t size) {
      // Counts the budget down before testing it: with 1 the first request sees 0 and succeeds,
      // the second sees -1 and gets null, and so do later ones.
      return --*static_cast<int*>(ctx) >= 0 ? std::malloc(size) : nullptr;
    }
    static void Free(void*, void* p) { std::free(p); }
  };
  int budget = 1;  // the allocator's own instance only
  GMM_MaConfig config = {1, "refusing"};
  GMM_MaHeap heap = {&budget, Refuse::Alloc, Refuse::Free};
  GMM_Inst* gmm = GMM_ma_create_on_heap(&config, &heap);
  ASSERT_NE(gmm, nullptr);
  // A refused allocation is reported as a null holder, and the allocator can still be deleted
  // afterwards.
  EXPECT_EQ(GER_legacy_instance_create(gmm, nullptr, 0, 0, 255, ""), nullptr);
  GMM_delete(gmm);
}

TEST(GcfError, ChainKeepsFourNewestAndUnderlyingErrorWalksIt) {
  GCF_Error e;
  GCF_error_init(&e);
  GER_Inst* h = &e.gce_Records[0].gid_Base;
  EXPECT_TRUE(GER_isa(h, &GER_class_with_diag));
  const char* const messages[] = {"one", "two", "three"};
  // The head keeps its address: a new error goes into record 0 and the older ones move down, so h
  // stays valid for all raises.
  for (uint32_t i = 0; i < 3; ++i) Raise(h, i + 1, messages[i]);
  EXPECT_EQ(Prop(h, GER_key_message), "three");
  GER_Inst* second = GER_get_underlying_error(h);
  ASSERT_NE(second, nullptr);
  GER_Inst* first = GER_get_underlying_error(second);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Prop(first, GER_key_message), "one");
  EXPECT_EQ(GER_get_underlying_error(first), nullptr);

  Raise(h, 4, "four");
  // The fourth error fills the chain and the fifth pushes out "one", the oldest.
  Raise(h, 5, "five");
  std::string chain;
  for (GER_Inst* r = h; r != nullptr; r = GER_get_underlying_error(r)) chain += Prop(r, GER_key_message) + ",";
  EXPECT_EQ(chain, "five,four,three,two,");

  // Copy into another chain, and a WithDiag copy takes only the newest record.
  GCF_Error other;
  GCF_error_init(&other);
  GER_copy(&other.gce_Records[0].gid_Base, h);
  chain.clear();
  for (GER_Inst* r = &other.gce_Records[0].gid_Base; r != nullptr; r = GER_get_underlying_error(r)) {
    chain += Prop(r, GER_key_message) + ",";
  }
  EXPECT_EQ(chain, "five,four,three,two,");
  GER_InstWithDiag single;
  GER_with_diag_init(&single);
  // The destination has room for one record, so the older errors are dropped and it has no
  // underlying error.
  GER_copy(&single.gid_Base, h);
  EXPECT_EQ(single.gid_Base.ger_Class, &GER_class_with_diag);
  EXPECT_EQ(Prop(&single.gid_Base, GER_key_message), "five");
  EXPECT_EQ(GER_get_underlying_error(&single.gid_Base), nullptr);

  // Re-raising the oldest error's own message: the chain moves, the message survives.
  GER_Inst* oldest = h;
  while (GER_get_underlying_error(oldest) != nullptr) oldest = GER_get_underlying_error(oldest);
  // The text passed in lies in the last record, which the shift overwrites with "three". It has to
  // be saved first; the chain then reads two, five, four, three.
  Raise(h, 6, GER_get_string_property(oldest, GER_key_message, nullptr));
  EXPECT_EQ(Prop(h, GER_key_message), "two");
  EXPECT_EQ(Prop(GER_get_underlying_error(h), GER_key_message), "five");

  // A clear empties the head only; the holder then has no underlying error.
  GER_clear(h);
  EXPECT_EQ(GER_get_underlying_error(h), nullptr);
}

// The keys are joined in the order they are reported, so the comparison also catches a changed
// order or a repeated key. Line and FileId come first for all four holders.
TEST(GerClasses, EnumerateListsEachClassKeys) {
  struct Collect {
    static bool Add(const char* key, void* ctx) {
      *static_cast<std::string*>(ctx) += std::string(key) + " ";
      return true;
    }
  };
  MaAllocator ma;
  GER_Inst base;
  GER_inst_init(&base);
  GER_InstWithDiag diag;
  GER_with_diag_init(&diag);
  GER_InstLegacy* legacy = GER_legacy_instance_create(ma.gmm, nullptr, 0, 0, 16, "n");
  // Differs from the holder above in its capacity alone, which is enough to remove Message and
  // Prefix from the list.
  GER_InstLegacy* legacy0 = GER_legacy_instance_create(ma.gmm, nullptr, 0, 0, 0, "n");
  std::string keys[4];
  GER_enumerate_keys(&base, Collect::Add, &keys[0]);
  GER_enumerate_keys(&diag.gid_Base, Collect::Add, &keys[1]);
  GER_enumerate_keys(&legacy->gil_Base, Collect::Add, &keys[2]);
  GER_enumerate_keys(&legacy0->gil_Base, Collect::Add, &keys[3]);
  EXPECT_EQ(keys[0], "Line FileId ");
  EXPECT_EQ(keys[1], "Line FileId File Message Revision Function ");
  EXPECT_EQ(keys[2], "Line FileId Message Prefix File Revision ");
  EXPECT_EQ(keys[3], "Line FileId File Revision ");
  GER_destroy(&legacy->gil_Base);
  GER_destroy(&legacy0->gil_Base);
}

}  // namespace
