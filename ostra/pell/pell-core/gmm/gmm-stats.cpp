// The statistics report: the allocator tree below a GMM or a GAM, one line per channel
// that obtained memory, columns from character 34.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "ostra/pell/pell-core/gio/gio.h"
#include "ostra/pell/pell-core/gmm/gmm.h"

namespace {

constexpr int kColumn = 34;  // where the numbers start
constexpr size_t kNumberBytes = 32;

std::atomic<const GMM_GamReportOps*> g_gam_ops{nullptr};

// Decimal with a comma before every group of three digits: 1234567 is "1,234,567".
const char* thousands(uint64_t value, char (&out)[kNumberBytes]) {
  uint32_t groups[8];
  int n = 0;
  do {
    groups[n++] = static_cast<uint32_t>(value % 1000);
    value /= 1000;
  } while (value != 0);
  int at = std::snprintf(out, sizeof out, "%u", groups[n - 1]);
  for (int i = n - 2; i >= 0; --i) {
    at += std::snprintf(out + at, sizeof out - static_cast<size_t>(at), ",%03u", groups[i]);
  }
  return out;
}

// Indentation and the label padded so that the columns start at kColumn. A label that
// does not fit ends in a double quote mark.
void print_label(const char* kind, const char* name, int depth) {
  // Once the indentation alone reaches the column there is no room: a size below zero
  // would let the label run past its buffer.
  if (2 * depth >= kColumn) return;
  const int room = kColumn - 2 * depth;  // visible characters
  char label[kColumn + 1];
  const int full = std::snprintf(label, static_cast<size_t>(room) + 1, "%s: \"%s\"", kind,
                                 name != nullptr ? name : "");
  if (full > room && room >= 1) {
    if (!(room >= 2 && label[room - 2] == '"')) label[room - 1] = '"';
  }
  GIO_printf(GIO_std_out, "%-*s", room, label);
}

void print_gam(void* gam, int depth);
void print_gmm(GMM_Inst* gmm, int depth);

void print_children(GMM_ChildNode* head, int depth) {
  for (GMM_ChildNode* node = head; node != nullptr; node = node->gcn_Next) {
    if (node->gcn_IsGam != 0) {
      print_gam(node->gcn_Allocator, depth);
    } else {
      print_gmm(static_cast<GMM_Inst*>(node->gcn_Allocator), depth);
    }
  }
}

void print_gam(void* gam, int depth) {
  const GMM_GamReportOps* ops = g_gam_ops.load(std::memory_order_acquire);
  if (ops == nullptr) return;
  char bs[kNumberBytes];
  GIO_printf(GIO_std_out, "%*s", 2 * depth, "");
  print_label("GAM", ops->name(gam), depth);
  const char* tag = ops->kind_tag(gam);
  if (tag != nullptr && std::strcmp(tag, "TH") == 0) {
    GIO_printf(GIO_std_out, " All:                                  R: %11s  %s %p\n", "0", tag, gam);
  } else {
    GIO_printf(GIO_std_out, " All:  C: %11s  F: %11s  R: %11s  %s %p  BS: %11s\n", "0", "0", "0",
               tag != nullptr ? tag : "", gam, thousands(ops->block_size(gam), bs));
  }
  print_children(ops->child_head(gam), depth + 1);
}

void print_gmm(GMM_Inst* gmm, int depth) {
  char c[kNumberBytes], f[kNumberBytes], r[kNumberBytes], p[kNumberBytes];
  GIO_printf(GIO_std_out, "%*s", 2 * depth, "");
  for (uint32_t channel = 0; channel < gmm->gmm_ChannelCount; ++channel) {
    uint64_t usage = 0, obtained = 0;
    gmm->gmm_CurChanAllocCnt(gmm, channel, &usage, &obtained);
    if (obtained == 0) continue;
    if (channel == 0) {
      print_label("GMM", gmm->gmm_Name, depth);
    } else {
      GIO_printf(GIO_std_out, "%*s", kColumn, "");
    }
    uint32_t index = kGmmNoPurpose;
    uint64_t reserved = 0;
    gmm->gmm_ReserveInfo(gmm, channel, &index, &reserved);
    GIO_printf(GIO_std_out, " Ch:%-2u C: %11s  F: %11s  R: %11s  ", channel, thousands(obtained, c),
               thousands(obtained - usage, f), thousands(reserved, r));
    if (index != kGmmNoPurpose && reserved != 0) {
      for (uint32_t purpose = 0; purpose <= index; ++purpose) {
        uint32_t which = purpose;
        uint64_t bytes = 0;
        gmm->gmm_ReserveInfo(gmm, channel, &which, &bytes);
        if (bytes != 0) GIO_printf(GIO_std_out, "| %s ", thousands(bytes, p));
      }
      GIO_printf(GIO_std_out, "|  ");
    }
    if (channel == 0) {
      GIO_printf(GIO_std_out, "%s %p\n", gmm->gmm_KindTag, static_cast<void*>(gmm));
    } else {
      GIO_printf(GIO_std_out, "\n");
    }
  }
  print_children(gmm->gmm_ChildHead, depth + 1);
}

}  // namespace

void GMM_print_statistics(void* allocator, uint8_t is_gam) {
  if (allocator == nullptr) return;
  if (is_gam == 0) {
    print_gmm(static_cast<GMM_Inst*>(allocator), 0);
    return;
  }
  const GMM_GamReportOps* ops = g_gam_ops.load(std::memory_order_acquire);
  if (ops == nullptr) return;
  // A GAM is held for the whole report.
  if (ops->lock != nullptr) ops->lock(allocator);
  print_gam(allocator, 0);
  if (ops->unlock != nullptr) ops->unlock(allocator);
}

void gmm_set_gam_report_ops(const GMM_GamReportOps* ops) {
  g_gam_ops.store(ops, std::memory_order_release);
}
