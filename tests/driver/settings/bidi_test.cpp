/*
 * Runs requests to a printer over bidi and checks what becomes of the replies, good and bad. The
 * request tests plant data for a printer through the RarivaBidi calls, send a request, compare
 * what comes back, and then count the blocks, objects and tokens still held. Planted data,
 * injected failures and the call log outlive a single request, so the looping request tests start
 * a case with RarivaBidiReset and only then plant and inject. Lists and strings handed back belong
 * to the test, which frees them before it counts. The FSI text and number parsers and the list
 * builder are also called directly, without a printer request.
 */
#include "driver/settings/bidi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win_base.h"
#include "tests/driver/settings/bidi_fixture.h"

namespace {

// Replies are planted under these two schema strings, so each must equal the one the request asks
// for; otherwise the request would not meet the planted data.
constexpr char16_t kStatus[] = u"\\Printer.Mirel.VQ.Info.PrinterStatus:Value";
constexpr char16_t kDeviceId[] = u"\\Printer.Mirel.VQ.Info.DeviceIDQBTT:Value";

class Bidi : public BidiFixture {
 protected:
  // Status of ids over bidi to the test printer; the list (or null) and the result.
  int Status(const std::vector<uint32_t>& ids, PrinterStatusList** list, HANDLE token = nullptr) {
    // The size argument is in bytes, four for each id, so two ids are passed as 8. A list that
    // comes back is the caller's to release with FreePrinterStatusList.
    return BidiGetPrinterStatus(printer_, nullptr, static_cast<uint32_t>(4 * ids.size()), ids.data(), list, token);
  }
  // psr_Data carries an address as an integer, and zero stands for no value. The bytes are copied
  // out, so the result does not depend on the list staying alive.
  static std::vector<BYTE> Data(const PrinterStatusRecord& r) {
    const auto* p = reinterpret_cast<const BYTE*>(static_cast<uintptr_t>(r.psr_Data));
    return p != nullptr ? std::vector<BYTE>(p, p + r.psr_Size) : std::vector<BYTE>();
  }
};

// The record's type follows from the reply's kind: 1, 2 and 3 give REG_DWORD, REG_SZ and
// REG_BINARY, while 0 and 7 give REG_NONE. The size is the number of bytes that came, not the size
// of the type, so kind 1 without bytes is a REG_DWORD record of size 0 with a null data address.
TEST_F(Bidi, StatusRepliesBecomeRecords) {
  struct Case {
    uint32_t kind, text_flag;
    std::vector<BYTE> value;
    uint32_t type;
  };
  const Case kCases[] = {
      {1, 0, DwordBytes(0x01020304), REG_DWORD},
      {2, 0, {'a', 0, 'b', 0, 0, 0}, REG_SZ},
      {3, 0, {9, 8, 7}, REG_BINARY},
      {7, 0, {1}, REG_NONE},
      {0, 0, {1}, REG_NONE},
      {1, 5, DwordBytes(3), REG_SZ},  // the text flag wins over any kind
      {7, 1, {}, REG_SZ},
      {1, 0, {}, REG_DWORD},  // no data, still produced
  };
  for (const Case& c : kCases) {
    // Folds kind and flag into one number for the failure message: kind 1 with flag 5 shows as 15.
    SCOPED_TRACE(c.kind * 10 + c.text_flag);
    RarivaBidiReset();
    ASSERT_TRUE(RarivaBidiSetStatus(kTestPrinter, 231, c.kind, c.text_flag, c.value.data(),
                                    static_cast<DWORD>(c.value.size())));
    PrinterStatusList* list = nullptr;
    ASSERT_EQ(Status({231}, &list), 1);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->psl_Count, 1u);
    const PrinterStatusRecord& r = StatusRecords(list)[0];
    EXPECT_EQ(r.psr_ValueId, 231u);
    EXPECT_EQ(r.psr_Type, c.type);
    EXPECT_EQ(r.psr_Size, c.value.size());
    EXPECT_EQ(r.psr_Missing, 0u);
    EXPECT_EQ(r.psr_Data == 0, c.value.empty());
    EXPECT_EQ(Data(r), c.value);
    FreePrinterStatusList(&list);
    EXPECT_EQ(list, nullptr);
    // TearDown counts again, but counting here ties a leak to the case that made it.
    ExpectNothingLeft();
  }
  // The request went out as the printer's own bidi name, in a single-threaded apartment.
  const auto calls = Calls();
  // The reset at the top of the loop leaves just the last case's calls: the bind, the send and the
  // unbind.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(std::u16string(calls[0].method), u"BindDevice");
  EXPECT_EQ(std::u16string(calls[1].action), u"Get");
  EXPECT_EQ(std::u16string(calls[1].device), kTestPrinter);
  for (const auto& c : calls) {
    EXPECT_EQ(c.apartment, kRarivaApartmentSingle);
  }
}

// Replies a printer should never give: each leaves a zero record, or no list when it is the
// last datum, and nothing outside the datum is read (AddressSanitizer watches the copies).
TEST_F(Bidi, MalformedStatusDataGiveZeroRecords) {
  // The word at byte 20 of a status datum is the value's offset and the word at byte 24 its size.
  // The blobs below start out sound and have one of these words overwritten, so each case fails
  // for one reason.
  std::vector<BYTE> past_end = StatusBlob(231, 1, 0, DwordBytes(5));
  const uint32_t far_offset = 0xFFFFFF00u;
  std::memcpy(past_end.data() + 20, &far_offset, 4);
  std::vector<BYTE> too_big = StatusBlob(231, 1, 0, DwordBytes(5));
  // Added to the offset 28 in 32 bits, this size wraps to 27, which lies inside the 32-byte datum.
  // A bounds check on the wrapped sum would accept it.
  const uint32_t huge = 0xFFFFFFFFu;
  std::memcpy(too_big.data() + 24, &huge, 4);
  // The datum is 28 + 3 = 31 bytes long, and a stated size of 4 would end at byte 32.
  std::vector<BYTE> one_over = StatusBlob(231, 3, 0, {1, 2, 3});
  const uint32_t four = 4;
  std::memcpy(one_over.data() + 24, &four, 4);
  // With no value the blob is just its 28-byte head, so dropping one byte leaves a head that
  // cannot be read whole.
  std::vector<BYTE> short_head = StatusBlob(231, 1, 0, {});
  short_head.pop_back();
  struct Case {
    const char* what;
    DWORD type;
    std::vector<BYTE> bytes;
  };
  const Case kCases[] = {
      {"12-byte blob", BIDI_BLOB, std::vector<BYTE>(12, 1)},
      {"27-byte head", BIDI_BLOB, short_head},
      {"offset past the end", BIDI_BLOB, past_end},
      {"size 4 GiB", BIDI_BLOB, too_big},
      {"size one past the end", BIDI_BLOB, one_over},
      {"another type", BIDI_TEXT, StatusBlob(231, 1, 0, DwordBytes(5))},
      {"no data", BIDI_BLOB, {}},
  };
  const std::vector<BYTE> good = DwordBytes(77);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The bad datum is tried in both places because the outcome differs: in first place the
    // request succeeds and keeps a zero record, in last place the whole request fails.
    for (bool last : {false, true}) {
      RarivaBidiReset();
      ASSERT_TRUE(RarivaBidiSetStatus(kTestPrinter, 231, 1, 0, good.data(), 4));
      ASSERT_TRUE(RarivaBidiSetStatus(kTestPrinter, 334, 1, 0, good.data(), 4));
      // Replaces one of the two sound replies planted above. The other stays sound, which shows
      // whether the bad datum disturbs its neighbour.
      ASSERT_TRUE(RarivaBidiSetOutput(kTestPrinter, kStatus, last ? 1 : 0, c.type, c.bytes.data(),
                                      static_cast<DWORD>(c.bytes.size())));
      PrinterStatusList* list = nullptr;
      const int ok = Status({231, 334}, &list);
      if (last) {
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(list, nullptr);
      } else {
        ASSERT_EQ(ok, 1);
        ASSERT_EQ(list->psl_Count, 2u);
        // The zero record holds the bad datum's place, so record 1 still belongs to the second id
        // asked for.
        const PrinterStatusRecord zero{};
        EXPECT_EQ(std::memcmp(&StatusRecords(list)[0], &zero, sizeof zero), 0);
        EXPECT_EQ(StatusRecords(list)[1].psr_ValueId, 334u);
        EXPECT_EQ(Data(StatusRecords(list)[1]), good);
        FreePrinterStatusList(&list);
      }
      ExpectNothingLeft();
    }
  }
}

TEST_F(Bidi, RequestFailuresCloseEverything) {
  const std::vector<BYTE> good = DwordBytes(1);
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything. It is run
    // after the reset and the planted status, so that what it injects is still in force when the
    // request is made.
    void (*inject)();
    int expected;
  };
  // The two results are judged by different rules. A send result of 0x80070000 has the failure bit
  // set but a zero code and still passes, as S_FALSE does, while 0x80070001 fails. The request's
  // own result is stricter: S_FALSE there already fails.
  const Case kCases[] = {
      {"sound", [] {}, 1},
      {"send answers 0x80070000", [] { RarivaBidiSetSendResult(kTestPrinter, static_cast<HRESULT>(0x80070000u)); }, 1},
      {"send answers S_FALSE", [] { RarivaBidiSetSendResult(kTestPrinter, S_FALSE); }, 1},
      {"send fails", [] { RarivaBidiSetSendResult(kTestPrinter, static_cast<HRESULT>(0x80070001u)); }, 0},
      {"send fails E_FAIL", [] { RarivaBidiSetSendResult(kTestPrinter, E_FAIL); }, 0},
      {"request result S_FALSE", [] { RarivaBidiSetRequestResult(kTestPrinter, S_FALSE); }, 0},
      {"request result failure", [] { RarivaBidiSetRequestResult(kTestPrinter, E_FAIL); }, 0},
      {"bind fails", [] { RarivaBidiFailBind(kTestPrinter, TRUE); }, 0},
      {"spooler object not made", [] { RarivaComFailCreate(&CLSID_BidiSpl, E_OUTOFMEMORY); }, 0},
      {"request object not made", [] { RarivaComFailCreate(&CLSID_BidiRequest, REGDB_E_CLASSNOTREG); }, 0},
      {"no outputs", [] { RarivaBidiLimitOutputs(kTestPrinter, 0); }, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RarivaBidiReset();
    // Two cases make the creation of a COM object fail. This call names no class and passes S_OK,
    // so that such a failure does not carry over into the next case.
    RarivaComFailCreate(nullptr, S_OK);
    ASSERT_TRUE(RarivaBidiSetStatus(kTestPrinter, 231, 1, 0, good.data(), 4));
    c.inject();
    PrinterStatusList* list = nullptr;
    EXPECT_EQ(Status({231}, &list), c.expected);
    EXPECT_EQ(list != nullptr, c.expected == 1);
    // After a failed request the list is null, so FreePrinterStatusList has to accept a pointer to
    // null.
    FreePrinterStatusList(&list);
    ExpectNothingLeft();
    // Whatever failed, a bound device was unbound again.
    int binds = 0;
    for (const auto& call : Calls()) binds += std::u16string(call.method) == u"BindDevice" ? 1 : 0;
    int unbinds = 0;
    for (const auto& call : Calls()) unbinds += std::u16string(call.method) == u"UnbindDevice" ? 1 : 0;
    // A bind that failed has nothing to undo, so no unbind may follow it. The case is picked by
    // its label, so a change to that text in the table has to be made here too.
    EXPECT_EQ(unbinds, std::string(c.what) == "bind fails" ? 0 : binds);
  }
}

// The request would otherwise run in a single-threaded apartment, but this thread has already
// joined the multithreaded one. COM then refuses the change of model, and a refused CoInitializeEx
// must not be paired with CoUninitialize. The depth of 1 afterwards shows that the request did not
// undo the test's own initialisation.
TEST_F(Bidi, ARequestInAnotherApartmentLeavesItAlone) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  const std::vector<BYTE> good = DwordBytes(1);
  ASSERT_TRUE(RarivaBidiSetStatus(kTestPrinter, 231, 1, 0, good.data(), 4));
  PrinterStatusList* list = nullptr;
  EXPECT_EQ(Status({231}, &list), 1);
  FreePrinterStatusList(&list);
  EXPECT_EQ(RarivaComInitDepth(), 1u);
  EXPECT_EQ(RarivaComApartment(), kRarivaApartmentMulti);
  for (const auto& c : Calls()) {
    EXPECT_EQ(c.apartment, kRarivaApartmentMulti);
  }
  // Balances the test's own CoInitializeEx; TearDown expects a depth of 0.
  CoUninitialize();
}

// A flag says that a step was done and has to be undone through its object, so a flag with a null
// object is refused. With no flags there is nothing to undo, and null objects are accepted.
TEST_F(Bidi, CloseRefusesFlagsWithoutTheirObject) {
  EXPECT_EQ(BidiCloseRequest(nullptr, nullptr, kBidiSplCreated), 0);
  EXPECT_EQ(BidiCloseRequest(nullptr, nullptr, kBidiRequestCreated), 0);
  EXPECT_EQ(BidiCloseRequest(nullptr, nullptr, kBidiBound), 0);
  EXPECT_EQ(BidiCloseRequest(nullptr, nullptr, 0), 1);
}

TEST_F(Bidi, TheIdentityComesBackAfterEveryRequest) {
  const std::vector<BYTE> good = DwordBytes(1);
  ASSERT_TRUE(RarivaBidiSetStatus(kTestPrinter, 231, 1, 0, good.data(), 4));
  RarivaSpoolerSetProcessIdentity(u"SYSTEM");
  HANDLE alice = RarivaSpoolerCreateToken(u"Alice");
  // The test's own token would count as a leak against the number taken in SetUp, so the baseline
  // is taken again while the token is open.
  tokens_ = RarivaSpoolerOpenTokens();
  // Two starting points are tried: a thread without a token of its own, and one already
  // impersonating somebody else. In the second the request must put back PrintUser, so merely
  // dropping Alice's token would not do.
  for (const char16_t* before : {static_cast<const char16_t*>(nullptr), u"PrintUser"}) {
    SCOPED_TRACE(before != nullptr ? "impersonating before" : "as the process");
    RarivaBidiReset();
    ASSERT_TRUE(RarivaBidiSetStatus(kTestPrinter, 231, 1, 0, good.data(), 4));
    SetThreadToken(nullptr, nullptr);
    if (before != nullptr) {
      ASSERT_TRUE(ImpersonateUser(before));
    }
    const std::u16string was = ThreadIdentity();
    PrinterStatusList* list = nullptr;
    EXPECT_EQ(Status({231}, &list, alice), 1);
    FreePrinterStatusList(&list);
    EXPECT_EQ(ThreadIdentity(), was);
    // Opening, binding and sending were done as the token's user.
    const auto calls = Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(std::u16string(calls[0].identity), u"Alice");
    EXPECT_EQ(std::u16string(calls[1].identity), u"Alice");
    ExpectNothingLeft();
  }
  // A thread that cannot be given its identity back fails the request.
  SetThreadToken(nullptr, nullptr);
  // The status planted in the last pass is still there, so the request could have been answered.
  // It fails only because the identity cannot be restored, and then no list may be handed out.
  RarivaSpoolerFailRevert(TRUE);
  PrinterStatusList* list = nullptr;
  EXPECT_EQ(Status({231}, &list, alice), 0);
  EXPECT_EQ(list, nullptr);
  RarivaSpoolerFailRevert(FALSE);
  // The failed revert may have left the thread as Alice, so the token is dropped by hand, after
  // reverting has been allowed again.
  SetThreadToken(nullptr, nullptr);
  ExpectNothingLeft();
  RarivaSpoolerReleaseToken(alice);
  // Takes the baseline once more without Alice's token, for the count in TearDown.
  tokens_ = RarivaSpoolerOpenTokens();
}

TEST_F(Bidi, FsiFieldAndNumbers) {
  struct Case {
    const char16_t* text;
    const char16_t* field;  // null: none
  };
  // A field counts only at the start of the text or right after a semicolon, so the FSI inside
  // "MDL:FSI:3;" is not found. The key matches in either case, the value runs to the next
  // semicolon or the end with its spaces kept, and an empty value is the same as no field.
  const Case kCases[] = {
      {u"MFG:X;CMD:Y;FSI:1A", u"1A"}, {u"fsi:1a", u"1a"},      {u"MDL:FSI:3;", nullptr}, {u"FSI:;", nullptr},
      {u"MFG:X;FSI:2;MDL:Z", u"2"},   {u"", nullptr},          {u"MFG:X;", nullptr},     {u"FSI", nullptr},
      {u"MFG:X;FS", nullptr},         {u"FSI:7", u"7"},        {u";FSI:8;", u"8"},       {u"MFG;fSi:9 ;", u"9 "},
  };
  for (const Case& c : kCases) {
    // Narrows the text one character at a time for the trace, which suits the plain ASCII used in
    // the table.
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    WCHAR* field = GetFsiField(c.text, kFsiFieldSelector);
    if (c.field == nullptr) {
      EXPECT_EQ(field, nullptr);
    } else {
      ASSERT_NE(field, nullptr);
      EXPECT_EQ(std::u16string(field), c.field);
      GlobalFree(field);
    }
  }
  // The text holds a valid field, so the null answer comes from the selector 2 alone.
  EXPECT_EQ(GetFsiField(u"FSI:1", 2), nullptr);
  struct Number {
    const char16_t* text;
    int32_t value;
  };
  // Digits are hexadecimal with or without 0x, so "1A" is 26 and "+10" is 16. Reading stops at the
  // first other character, which makes "12g4" 0x12, and text without digits gives 0. Values out of
  // range are clamped to the nearer limit. The 19-digit number needs more than 64 bits, so
  // clamping only after adding up all digits in a 64-bit integer could give a wrapped result.
  const Number kNumbers[] = {
      {u"1A", 26},          {u"  0x1f", 31},         {u"+10", 16},          {u"-1", -1},
      {u"FFFFFFFF", 0x7FFFFFFF}, {u"7FFFFFFF", 0x7FFFFFFF}, {u"-80000000", INT32_MIN},
      {u"-FFFFFFFFFFFF", INT32_MIN}, {u"123456789ABCDEF0123", 0x7FFFFFFF}, {u"zz", 0}, {u"0x", 0}, {u"12g4", 0x12},
  };
  for (const Number& n : kNumbers) {
    SCOPED_TRACE(std::string(n.text, n.text + std::char_traits<char16_t>::length(n.text)));
    EXPECT_EQ(ParseSignedHex32(n.text), n.value);
  }
}

// The list keeps one record for each entry, so {1, 0, 2, 1} gives four records, with values in the
// first and last and zero records between them. FFFFFFFF is stored as 0x7FFFFFFF because the
// number goes through the signed clamp.
TEST_F(Bidi, FsiListsTakeOnlyEntriesOfOne) {
  const uint32_t entries[] = {1, 0, 2, 1};
  PrinterStatusList* list = nullptr;
  ASSERT_EQ(BuildFsiStatusList(entries, 4, u"MFG:X;FSI:FFFFFFFF;", nullptr, &list), 1);
  ASSERT_EQ(list->psl_Count, 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    const PrinterStatusRecord& r = StatusRecords(list)[i];
    if (entries[i] == 1) {
      EXPECT_EQ(r.psr_ValueId, 238u);
      EXPECT_EQ(r.psr_Type, REG_DWORD);
      EXPECT_EQ(r.psr_Size, 4u);
      EXPECT_EQ(*reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(r.psr_Data)), 0x7FFFFFFFu);
    } else {
      const PrinterStatusRecord zero{};
      EXPECT_EQ(std::memcmp(&r, &zero, sizeof r), 0);
    }
  }
  FreePrinterStatusList(&list);
  // A negative number and a missing field both fail the build when some entry is 1, and the list
  // stays null.
  EXPECT_EQ(BuildFsiStatusList(entries, 4, u"FSI:-2", nullptr, &list), 0);
  EXPECT_EQ(BuildFsiStatusList(entries, 4, u"MFG:X", nullptr, &list), 0);
  EXPECT_EQ(list, nullptr);
  // No entry here is 1, so the number is not needed, and the same text without an FSI field
  // succeeds.
  const uint32_t none[] = {0, 3};
  ASSERT_EQ(BuildFsiStatusList(none, 2, u"MFG:X", nullptr, &list), 1);
  FreePrinterStatusList(&list);
}

// The device-id reply as the printer builds it, with its head's words at will.
std::vector<BYTE> DeviceIdReply(const std::string& second, const std::string& id, uint32_t w4 = 0, uint32_t w8 = 0) {
  std::vector<BYTE> r(32, 0);
  // The head is eight words. Bytes 12 and 16 hold the offset and length of the second text, bytes
  // 24 and 28 those of the device id. For "QBTT" the id starts at 32 + 4 + 1 = 37, because each
  // text is followed by a terminator that its length leaves out.
  const uint32_t head[8] = {0, w4, w8, 32, static_cast<uint32_t>(second.size()), 0,
                            static_cast<uint32_t>(32 + second.size() + 1), static_cast<uint32_t>(id.size())};
  std::memcpy(r.data(), head, sizeof head);
  r.insert(r.end(), second.begin(), second.end());
  r.push_back(0);
  r.insert(r.end(), id.begin(), id.end());
  r.push_back(0);
  return r;
}

TEST_F(Bidi, DeviceIdRepliesAreReadWithinTheirBytes) {
  const std::string id = "MFG:Mirel;FSI:1A;";
  // Overwrites one head word of a sound reply; the position is in bytes, so 24 is the device id's
  // offset.
  auto with_word = [&](size_t at, uint32_t v) {
    std::vector<BYTE> r = DeviceIdReply("QBTT", id);
    std::memcpy(r.data() + at, &v, 4);
    return r;
  };
  std::vector<BYTE> unterminated = DeviceIdReply("QBTT", id);
  unterminated.back() = 'X';
  const std::vector<BYTE> whole = DeviceIdReply("QBTT", id);
  // The cut at byte 20 falls inside the 32-byte head, so the reply can be read only after both
  // data have been joined.
  const std::vector<BYTE> first_part(whole.begin(), whole.begin() + 20);
  const std::vector<BYTE> second_part(whole.begin() + 20, whole.end());
  const std::vector<BYTE> head_only(whole.begin(), whole.begin() + 31);
  std::vector<BYTE> early_end = DeviceIdReply("QBTT", "FSI:3;MFG:X");
  // The index is the head (32), "QBTT" with its terminator (5) and "FSI:3" (5), so the zero lands
  // on the semicolon at byte 42.
  early_end[32 + 5 + 5] = 0;  // the device id ends inside its stated length: "FSI:3"
  struct Case {
    const char* what;
    std::vector<std::vector<BYTE>> outputs;  // one reply may come in several data
    int expected;
    uint32_t fsi;
  };
  // The sound reply is 55 bytes long and its id 17. An offset of 0xFFFFFFFF plus 17 wraps to 16 in
  // 32 bits, and a length of 0xFFFFFFF0 plus the offset 37 wraps to 21. Both sums look as if they
  // lay within the reply, so offset and length need checks that cannot wrap.
  const Case kCases[] = {
      {"sound", {DeviceIdReply("QBTT", id)}, 1, 26},
      {"in two data", {first_part, second_part}, 1, 26},
      {"ends early", {early_end}, 1, 3},
      {"word 4 set", {DeviceIdReply("QBTT", id, 1, 0)}, 0, 0},
      {"word 8 set", {DeviceIdReply("QBTT", id, 0, 1)}, 0, 0},
      {"no terminator", {unterminated}, 0, 0},
      {"text offset past the bytes", {with_word(24, 4096)}, 0, 0},
      {"text length past the bytes", {with_word(28, 0xFFFFFFF0u)}, 0, 0},
      {"offset plus length wraps", {with_word(24, 0xFFFFFFFFu)}, 0, 0},
      {"zero offset", {with_word(12, 0)}, 0, 0},
      {"zero length", {with_word(28, 0)}, 0, 0},
      {"short head", {head_only}, 0, 0},
      {"no FSI", {DeviceIdReply("QBTT", "MFG:Mirel")}, 0, 0},
  };
  const uint32_t entries[] = {1, 0};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RarivaBidiReset();
    for (size_t i = 0; i < c.outputs.size(); ++i) {
      ASSERT_TRUE(RarivaBidiSetOutput(kTestPrinter, kDeviceId, static_cast<DWORD>(i), BIDI_BLOB, c.outputs[i].data(),
                                      static_cast<DWORD>(c.outputs[i].size())));
    }
    PrinterStatusList* list = nullptr;
    EXPECT_EQ(BidiGetDeviceIdStatus(printer_, nullptr, 2, entries, &list, nullptr), c.expected);
    if (c.expected == 1) {
      ASSERT_NE(list, nullptr);
      ASSERT_EQ(list->psl_Count, 2u);
      EXPECT_EQ(*reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(StatusRecords(list)[0].psr_Data)), c.fsi);
      EXPECT_EQ(StatusRecords(list)[1].psr_ValueId, 0u);
    } else {
      EXPECT_EQ(list, nullptr);
    }
    FreePrinterStatusList(&list);
    ExpectNothingLeft();
    // The printer was told its bidi name first.
    WCHAR name[64] = {};
    // Checked for the failing cases as well, since the name is set before the reply is looked at.
    EXPECT_EQ(RarivaBidiNameSet(kTestPrinter, 0, name, 64), std::char_traits<char16_t>::length(kTestPrinter));
    EXPECT_EQ(std::u16string(name), kTestPrinter);
  }
}

TEST_F(Bidi, CollectingOutputDataStaysWithinItsRoom) {
  ASSERT_EQ(RarivaBidiSetOutput(kTestPrinter, kDeviceId, 0, BIDI_BLOB, DwordBytes(1).data(), 4), TRUE);
  ASSERT_EQ(RarivaBidiSetOutput(kTestPrinter, kDeviceId, 1, BIDI_BLOB, DwordBytes(2).data(), 4), TRUE);
  // Goes through a whole request for each collection. The flags from opening record which steps
  // were done, and closing needs them to undo exactly those, also when collecting failed.
  auto collect = [&](uint32_t size, void** buffer, uint32_t* got) {
    IBidiSpl* spl = nullptr;
    IBidiRequest* request = nullptr;
    uint32_t flags = 0;
    EXPECT_EQ(BidiOpenAndSend(kTestPrinter, kDeviceId, u"Get", 0, nullptr, &spl, &request, &flags, nullptr), 1);
    EXPECT_EQ(flags, kBidiComInitialised | kBidiSplCreated | kBidiBound | kBidiRequestCreated);
    const int ok = BidiCollectOutputData(spl, request, u"Get", size, buffer, got);
    EXPECT_EQ(BidiCloseRequest(spl, request, flags), 1);
    return ok;
  };
  void* block = nullptr;
  uint32_t got = 0;
  // Size 0 with a null buffer asks for a block to be allocated, which the caller frees with
  // GlobalFree. The two 4-byte data are joined in order, 8 bytes in all.
  ASSERT_EQ(collect(0, &block, &got), 1);
  ASSERT_EQ(got, 8u);
  const uint32_t expected[2] = {1, 2};
  EXPECT_EQ(std::memcmp(block, expected, 8), 0);
  GlobalFree(block);
  // A caller's buffer too small for the total is left alone.
  BYTE small[7];
  std::memset(small, 0xAB, sizeof small);
  void* mine = small;
  EXPECT_EQ(collect(sizeof small, &mine, &got), 0);
  EXPECT_EQ(mine, small);
  EXPECT_EQ(small[0], 0xAB);
  // More than 1 MiB in all is refused, however the sizes add up.
  const std::vector<BYTE> big((1u << 19) + 1, 0x11);
  ASSERT_TRUE(RarivaBidiSetOutput(kTestPrinter, kDeviceId, 0, BIDI_BLOB, big.data(), static_cast<DWORD>(big.size())));
  ASSERT_TRUE(RarivaBidiSetOutput(kTestPrinter, kDeviceId, 1, BIDI_BLOB, big.data(), static_cast<DWORD>(big.size())));
  block = nullptr;
  EXPECT_EQ(collect(0, &block, &got), 0);
  EXPECT_EQ(block, nullptr);
  // "Set" collects nothing.
  EXPECT_EQ(BidiCollectOutputData(nullptr, nullptr, u"Set", 0, &block), 0);
  ExpectNothingLeft();
}

TEST_F(Bidi, DirectoryConnectionsBindToTheirUncName) {
  constexpr char16_t kConnected[] = u"\\\\CSR|srv\\p";
  InstallPrinter(kConnected, u"USB001", nullptr);
  HANDLE connected = nullptr;
  ASSERT_TRUE(OpenPrinterW(kConnected, &connected, &admin_));
  const std::vector<BYTE> good = DwordBytes(4);
  constexpr char16_t kUnc[] = u"\\\\srv\\p";
  // The status is planted under the UNC name and not under the connection's name, so the request
  // can succeed only if it is bound to the UNC name.
  ASSERT_TRUE(RarivaBidiSetStatus(kUnc, 231, 1, 0, good.data(), 4));
  const uint32_t ids[] = {231};
  PrinterStatusList* list = nullptr;
  // Without the value no request is made.
  EXPECT_EQ(GetBidiPrinterName(connected), nullptr);
  EXPECT_EQ(BidiGetPrinterStatus(connected, nullptr, 4, ids, &list, nullptr), 0);
  EXPECT_EQ(RarivaBidiCallCount(), 0u);
  // The value's exact bytes without a terminator still end where the value does.
  ASSERT_EQ(SetPrinterDataExW(connected, u"DsSpooler", u"uNCName", REG_SZ, reinterpret_cast<const BYTE*>(kUnc),
                              sizeof kUnc - sizeof(WCHAR)),
            ERROR_SUCCESS);
  WCHAR* name = GetBidiPrinterName(connected);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::u16string(name), kUnc);
  GlobalFree(name);
  EXPECT_EQ(BidiGetPrinterStatus(connected, nullptr, 4, ids, &list, nullptr), 1);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::u16string(Calls()[0].device), kUnc);
  FreePrinterStatusList(&list);
  ClosePrinter(connected);
  // Names shorter than the prefix, or without it, are the printer's own.
  name = GetBidiPrinterName(printer_);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::u16string(name), kTestPrinter);
  GlobalFree(name);
}

TEST_F(Bidi, AllowedByVersionAndAttribute) {
  struct Case {
    DWORD major, minor, attributes, check;
    int expected;
  };
  // Versions below 5.1 are refused even with the attribute set. From 5.1 on the attribute matters
  // only when the check argument is nonzero. The pair 4.9 has the larger minor number but is still
  // too old, so the major number must be compared first.
  const Case kCases[] = {
      {5, 0, PRINTER_ATTRIBUTE_ENABLE_BIDI, 1, 0}, {5, 0, 0, 0, 0}, {5, 1, 0, 0, 1}, {5, 1, 0, 1, 0},
      {5, 1, PRINTER_ATTRIBUTE_ENABLE_BIDI, 1, 1}, {6, 0, 0, 0, 1}, {4, 9, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.major * 100 + c.minor * 10 + c.check);
    PlatformSetVersion(c.major, c.minor);
    RarivaPrinterSetup setup{};
    setup.printer_name = u"Bidi Printer";
    setup.port_name = u"USB001";
    setup.attributes = PRINTER_ATTRIBUTE_LOCAL | c.attributes;
    // The same printer name is added on each pass, so the new setup has to replace the former one
    // for the attribute checks to hold.
    ASSERT_TRUE(RarivaSpoolerAddPrinter(&setup));
    HANDLE h = nullptr;
    ASSERT_TRUE(OpenPrinterW(u"Bidi Printer", &h, nullptr));
    EXPECT_EQ(IsBidiAllowed(h, c.check), c.expected);
    // The attribute is reported whatever the version: at 5.0 it is 1 although bidi is not allowed.
    EXPECT_EQ(HasBidiAttribute(h), c.attributes != 0 ? 1 : 0);
    ClosePrinter(h);
  }
}

}  // namespace
