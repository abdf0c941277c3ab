// The colour-ticket wrappers against a scripted colour-management layer.
#include "ostra/arr/as/aseu/aseu-gcm-error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostra/arr/as/aseu/aseu-arr.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "tests/support/counting_heap.h"

namespace {

// Records every call; each operation answers `result` and, when told, leaves an
// error in the ticket's holder.
struct Script {
  ARR_GcmInterface table{};
  GER_InstWithDiag ticket_err;
  std::vector<std::string> calls;
  // One switch for every scripted operation: false makes each of them fail until it is set back.
  bool result = true;
  // With 0 a failing operation leaves no error behind, which is how the tests tell a bare failure
  // from an explained one.
  uint32_t raise_code = 0;  // "GCM_Error" code left in the ticket's holder on failure
  int keeps = 0, releases = 0;
  // The table holds plain function pointers, so its lambdas cannot capture and reach their state
  // through this pointer. The latest Script constructed takes it over, so a test should use one at
  // a time.
  static Script* self;

  // The call is recorded before the outcome is decided, so failed calls appear in the list too. An
  // error is raised only when the result is false and raise_code is not 0.
  static bool fail_or_pass(const char* name) {
    self->calls.push_back(name);
    if (!self->result && self->raise_code) {
      GER_Diag d{42, "layer says no", name, nullptr, nullptr};
      GER_raise(&self->ticket_err.gid_Base, kAseuGcmClass, self->raise_code, &d);
    }
    return self->result;
  }
  Script() {
    self = this;
    GER_with_diag_init(&ticket_err);
    // The ticket argument is ignored: whatever ticket is asked about, the answer is the script's
    // single holder.
    table.agi_TicketError = [](cticket) { return &self->ticket_err.gid_Base; };
    table.agi_Keep = [](cticket) {
      ++self->keeps;
      return fail_or_pass("keep");
    };
    table.agi_Release = [](cticket) {
      ++self->releases;
      return fail_or_pass("release");
    };
    table.agi_TicketId = [](cticket, uint32_t* id) {
      *id = 5;
      return fail_or_pass("id");
    };
    // 0.5 and 0.25 are exact in binary, so the test may compare the floats with plain equality.
    table.agi_GreyDetectMode = [](cticket, uint8_t* mode, float* a, float* b) {
      *mode = 1;
      *a = 0.5f;
      *b = 0.25f;
      return fail_or_pass("grey");
    };
    // Clone reports into the holder it is handed, not into the ticket's, so it cannot go through
    // fail_or_pass. This lets a test follow an error out of the wrapper's scratch holder.
    table.agi_Clone = [](cticket, GER_Inst* err, uint8_t, void*) {
      if (!self->result && self->raise_code) {
        GER_Diag d{43, "clone refused", "clone", nullptr, nullptr};
        GER_raise(err, kAseuGcmClass, self->raise_code, &d);
      }
      self->calls.push_back("clone");
      return self->result;
    };
    table.agi_ValidateCsd = [](void*, void*, GER_Inst*, uintptr_t) { return fail_or_pass("validate"); };
    table.agi_Deserialise = [](void*, void*, void*, GMM_Inst*, GER_Inst*) { return fail_or_pass("deserialise"); };
  }
};
Script* Script::self = nullptr;

struct Holder {
  GER_InstWithDiag h;
  Holder() { GER_with_diag_init(&h); }
  GER_Inst* get() { return &h.gid_Base; }
  uint32_t code() const { return h.gid_Base.ger_Category << 16 | h.gid_Base.ger_Number; }
  const char* key() const { return h.gid_Base.ger_ClassKey ? h.gid_Base.ger_ClassKey : ""; }
  std::string message() { return GER_get_string_property(get(), GER_key_message, ""); }
};

// Only its address is used, as a ticket handle; the scripted functions do not look at it.
int ticket;

TEST(ColourTickets, PassingOperationsLeaveTheHolderEmpty) {
  Script s;
  Holder err;
  EXPECT_TRUE(ASEU_cticket_keep(&s.table, &ticket, err.get()));
  uint32_t id = 0;
  EXPECT_TRUE(ASEU_cticket_get_id(&s.table, &ticket, &id, err.get()));
  EXPECT_EQ(id, 5u);
  uint8_t mode;
  float a, b;
  EXPECT_TRUE(ASEU_cticket_get_grayscale_detect_mode(&s.table, &ticket, &mode, &a, &b, err.get()));
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(a, 0.5f);
  EXPECT_EQ(b, 0.25f);
  // The exact list proves that each wrapper made one call to its operation, in the order used
  // above.
  EXPECT_EQ(s.calls, (std::vector<std::string>{"keep", "id", "grey"}));
  EXPECT_EQ(err.code(), 0u);
}

// raise_code stays 0, so the operations fail without explanation. The wrapper then adds nothing:
// an empty holder stays empty, and one that already holds 3 keeps its code and message.
TEST(ColourTickets, AFailureWithoutATicketErrorLeavesTheCallersHolder) {
  Script s;
  s.result = false;
  Holder err;
  EXPECT_FALSE(ASEU_cticket_keep(&s.table, &ticket, err.get()));
  EXPECT_EQ(err.code(), 0u) << "the caller raises its own";
  GER_Diag d{1, "earlier", "f", nullptr, nullptr};
  GER_raise(err.get(), kAseuArrClass, 3, &d);
  uint32_t id = 0;
  EXPECT_FALSE(ASEU_cticket_get_id(&s.table, &ticket, &id, err.get()));
  EXPECT_EQ(err.code(), 3u);
  EXPECT_EQ(err.message(), "earlier");
}

// GCM 0x10001 translates to engine code 1. The layer's message is kept, but the function name
// becomes the wrapper's instead of the scripted "keep".
TEST(ColourTickets, ATicketErrorBecomesAnEngineError) {
  Script s;
  s.result = false;
  s.raise_code = 0x00010001;  // "GCM_Error" 1:1
  Holder err;
  EXPECT_FALSE(ASEU_cticket_keep(&s.table, &ticket, err.get()));
  EXPECT_STREQ(err.key(), kAseuArrClass);
  EXPECT_EQ(err.code(), 1u);
  EXPECT_EQ(err.message(), "layer says no");
  EXPECT_EQ(GER_get_string_property(err.get(), GER_key_function, ""), std::string("ASEU_cticket_keep"));
  EXPECT_EQ(s.ticket_err.gid_Base.ger_Number, 0u) << "the ticket's holder is cleared";
  // The same through the plain mover.
  GER_Diag d{42, "again", "x", nullptr, nullptr};
  // The failed keep above emptied the ticket's holder, so the mover needs a newly raised error to
  // carry.
  GER_raise(&s.ticket_err.gid_Base, kAseuGcmClass, 0x00010001, &d);
  Holder err2;
  ASEU_get_gcm_err(&s.table, &ticket, err2.get());
  EXPECT_EQ(err2.code(), 1u);
  // The mover reports its own location, 1110000377, rather than the 42 of the raised record. The
  // test pins the exact value, so changing it in the code means changing it here.
  EXPECT_EQ(err2.h.gid_Base.ger_Location, 11100u * 100000 + 377);
}

TEST(ColourTickets, AFailedReleaseIsWrapped) {
  Script s;
  s.result = false;
  s.raise_code = 0x00010001;  // the layer's own error does not survive
  Holder err;
  EXPECT_FALSE(ASEU_cticket_release(&s.table, &ticket, err.get()));
  EXPECT_STREQ(err.key(), kAseuArrClass);
  // Release does not translate the layer's 0x10001 to 1 as keep does. It reports category 4,
  // number 9, with a fixed message and its own location.
  EXPECT_EQ(err.code(), 0x40009u);
  EXPECT_EQ(err.message(), "GCM_CticketRelease failed");
  EXPECT_EQ(err.h.gid_Base.ger_Location, 11100u * 100000 + 639);
}

// These three operations need a temporary error holder from the allocator. Each is run once with
// memory and once without, to show that the holder is returned and that running out is reported
// before the interface is touched.
TEST(ColourTickets, ScratchHolderWrappers) {
  Script s;
  CountingHeap heap;
  GMM_MaHeap h = heap.ma_heap();
  GMM_MaConfig cfg{1, "tickets"};
  GMM_Inst* gmm = GMM_ma_create_on_heap(&cfg, &h);
  ASSERT_NE(gmm, nullptr);
  struct Case {
    const char* name;
    const char* oom;
    bool (*run)(Script& s, GMM_Inst* a, GER_Inst* e);
  };
  // The name must match what the scripted operation records, because the loop compares it with the
  // call list. The lambdas capture nothing, as the run member is a plain function pointer; ticket
  // is reachable because it has namespace scope.
  const Case cases[] = {
      {"clone", "No memory for colour ticket cloning error",
       [](Script& sc, GMM_Inst* a, GER_Inst* e) { return ASEU_cticket_clone(&sc.table, &ticket, a, 0, nullptr, e); }},
      {"validate", "No memory to validate CS",
       [](Script& sc, GMM_Inst* a, GER_Inst* e) { return ASEU_validate_csd(&sc.table, nullptr, a, 0, e); }},
      {"deserialise", "No memory for deserialisation error",
       [](Script& sc, GMM_Inst* a, GER_Inst* e) { return ASEU_cticket_deserialise(&sc.table, nullptr, nullptr, a, e); }},
  };
  for (const Case& c : cases) {
    // The script is shared by all rows, so the record is emptied before each run.
    s.calls.clear();
    s.result = true;
    Holder ok;
    EXPECT_TRUE(c.run(s, gmm, ok.get()));
    EXPECT_EQ(s.calls, std::vector<std::string>{c.name});
    // The one area left is the allocator itself, which also lives on this heap.
    EXPECT_EQ(heap.live, 1) << "the scratch holder is destroyed";

    // The next allocation fails, which hits the scratch holder. The limit has to be lifted again
    // right after the call, or the passing run of the next row would fail.
    heap.left = 0;
    s.calls.clear();
    Holder oom;
    EXPECT_FALSE(c.run(s, gmm, oom.get()));
    heap.left = -1;
    EXPECT_TRUE(s.calls.empty()) << c.name << ": the interface is not called";
    // This error is raised with the colour layer's class and not the engine's, unlike the
    // translated failures.
    EXPECT_STREQ(oom.key(), kAseuGcmClass);
    EXPECT_EQ(oom.code(), 1u);
    EXPECT_EQ(oom.message(), c.oom);
  }
  // A clone failure raised into the scratch holder reaches the caller as "ARR_ErrNum".
  s.result = false;
  s.raise_code = 0x00010001;
  Holder err;
  EXPECT_FALSE(ASEU_cticket_clone(&s.table, &ticket, gmm, 0, nullptr, err.get()));
  EXPECT_STREQ(err.key(), kAseuArrClass);
  EXPECT_EQ(err.code(), 1u);
  EXPECT_EQ(err.message(), "clone refused");
  // The scratch holder is also returned when the operation fails, not just when it passes.
  EXPECT_EQ(heap.live, 1);
  GMM_delete(gmm);
  EXPECT_EQ(heap.live, 0);
}

}  // namespace
