// A manager's surroundings for the tests: an allocator on a counting heap that can be
// told to refuse, an error holder, the render capability record the engine hands the
// stores, and a stream that records or refuses what is written.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ostra/arr/ac/achd/achd.h"
#include "ostra/arr/ap/apcr/apcr-caps.h"
#include "ostra/pell/pell-core/ger/ger.h"
#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gmm/gmm-ma.h"
#include "ostra/ti/timm/timm.h"
#include "tests/support/counting_heap.h"

namespace achd_test {

struct Holder {
  GER_InstWithDiag h;
  Holder() { GER_with_diag_init(&h); }
  GER_Inst* get() { return &h.gid_Base; }
  uint32_t code() const { return h.gid_Base.ger_Category << 16 | h.gid_Base.ger_Number; }
  std::string key() const { return h.gid_Base.ger_ClassKey ? h.gid_Base.ger_ClassKey : ""; }
  std::string message() { return GER_get_string_property(get(), GER_key_message, ""); }
};

// A TIMM handle whose allocator takes its areas from a counting heap.
struct CountedAlloc {
  CountingHeap heap;
  TIMM_Inst timm{};
  int64_t base_live = 0;  // the allocator's own areas
  CountedAlloc() {
    GMM_MaHeap h = heap.ma_heap();
    GMM_MaConfig cfg{1, "achd test"};
    timm.tim_Allocator = GMM_ma_create_on_heap(&cfg, &h);
    base_live = heap.live;
  }
  ~CountedAlloc() { GMM_delete(timm.tim_Allocator); }
  int64_t live() const { return heap.live - base_live; }
};

// The render record of the default core set-up (serialised fillmap version 300).
inline ARR_ReceptorCapabilities render_caps() {
  static constexpr uint16_t kBlack[3] = {0, 0, 0};
  static constexpr uint16_t kWhite[3] = {0xFFFF, 0xFFFF, 0xFFFF};
  ARR_ReceptorCapabilities local, render;
  std::memset(&local, 0, sizeof local);
  ARR_local_receptor_default_caps(&local, 32768, nullptr, 0x1000000, ~0ull, 32, 0, 0, kBlack, kWhite);
  render = local;
  apcr_default_capabilities_records(&local, &render);
  apcr_adjust_render_capabilities(&render);
  return render;
}

// Records what is written; refuses every write after `accept` with `errcode`.
struct TestStream {
  GIO_Stream pub;
  GIO_StreamOps ops{};
  std::vector<uint8_t> bytes;
  size_t read_at = 0;
  int accept = 1 << 30;
  int32_t errcode = 28;

  TestStream() {
    ops.gso_Write = [](const void* data, uint64_t size, uint64_t count, void* impl) -> uint64_t {
      auto* t = static_cast<TestStream*>(impl);
      if (t->accept-- <= 0) return 0;
      const auto* b = static_cast<const uint8_t*>(data);
      t->bytes.insert(t->bytes.end(), b, b + size * count);
      return count;
    };
    ops.gso_Read = [](void* data, uint64_t size, uint64_t count, void* impl) -> uint64_t {
      auto* t = static_cast<TestStream*>(impl);
      uint64_t whole = 0;
      while (whole < count && t->read_at + size <= t->bytes.size()) {
        std::memcpy(static_cast<uint8_t*>(data) + whole * size, t->bytes.data() + t->read_at, size);
        t->read_at += size;
        ++whole;
      }
      return whole;
    };
    ops.gso_Errcode = [](void* impl) { return static_cast<TestStream*>(impl)->errcode; };
    pub = GIO_Stream{this, 0, &ops};
  }
};

}  // namespace achd_test
