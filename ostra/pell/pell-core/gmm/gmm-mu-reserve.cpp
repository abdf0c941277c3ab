// Per-channel reservations of the MU statistics build: a channel reserve, or numbered
// purposes with a stack saying which purpose allocations draw on. Reserved memory is
// counted in base blocks held from the GAM with gam_ReserveExt. Amounts are kept
// signed while compared, since held, free and target bytes may cross.
#include <algorithm>
#include <cstring>

#include "ostra/pell/pell-core/gmm/gmm-mu-priv.h"

namespace {

MuReserve& res(GmmMu* mu, uint32_t c) { return mu->gmu_Channels[c].mch_Reserve; }

uint64_t area_align(uint64_t align) { return std::max<uint64_t>(align, alignof(MuPurpose)); }
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

bool valid_channel(GmmMu* mu, uint32_t c) { return c < mu->gmu_ChannelCount; }

MuPurpose* entry(MuReserve& r, uint32_t index) {
  return r.mr_Table != nullptr && index < r.mr_Count ? &r.mr_Table[index] : nullptr;
}

MuPurpose* open_entry(MuReserve& r, uint32_t index) {
  MuPurpose* p = entry(r, index);
  return p != nullptr && p->mp_Open != 0 ? p : nullptr;
}

uint32_t stack_depth(const MuReserve& r) {
  return r.mr_Top == nullptr ? 0 : static_cast<uint32_t>(r.mr_Top - r.mr_Stack) + 1;
}

// The arguments of an adjustment, handed to the base so it may run it again.
struct SavedAdjust {
  GmmMu* mu;
  uint32_t channel;
  MuReserveMode mode;
  uint32_t index;
  int32_t change;
  uint8_t* flag;
};

uint8_t adjust_again(void* saved) {
  auto* s = static_cast<SavedAdjust*>(saved);
  return gmm_mu_reserve_adjust(s->mu, s->channel, s->mode, s->index, s->change, s->flag) ? 1 : 0;
}

bool base_reserve(GmmMu* mu, int64_t blocks, SavedAdjust* saved, uint8_t* abort, uint8_t* flag) {
  GAM_Inst* gam = mu_gam(mu);
  uint64_t fn = saved != nullptr ? reinterpret_cast<uint64_t>(&adjust_again) : 0;
  return gam->gam_ReserveExt(gam, static_cast<uint8_t>(mu->gmu_BaseChannel), static_cast<int32_t>(blocks), fn,
                             reinterpret_cast<uint64_t>(saved), abort, flag);
}

// --- Operations ---------------------------------------------------------------------

bool reserve_open(GMM_Inst* g, uint32_t channel, uint32_t* index) {
  GmmMu* mu = mu_of(g);
  if (!valid_channel(mu, channel)) return false;
  MuReserve& r = res(mu, channel);
  for (uint32_t i = 0; r.mr_Table != nullptr && i < r.mr_Count; ++i) {
    if (r.mr_Table[i].mp_Open == 0) {
      r.mr_Table[i] = MuPurpose{1, 0};
      *index = i;
      return true;
    }
  }
  return false;
}

bool reserve_close(GMM_Inst* g, uint32_t channel, uint32_t index) {
  GmmMu* mu = mu_of(g);
  if (!valid_channel(mu, channel)) return false;
  MuReserve& r = res(mu, channel);
  MuPurpose* p = open_entry(r, index);
  if (p == nullptr) return false;
  if (p->mp_Bytes == 0) {
    p->mp_Open = 0;
    return true;
  }
  if (r.mr_Channel != 0) return false;
  int32_t change = -static_cast<int32_t>(std::min<uint64_t>(p->mp_Bytes, kMuReserveMax));
  bool ok = gmm_mu_reserve_adjust(mu, channel, kMuPurposeMode, index, change, nullptr);
  p->mp_Open = 0;
  return ok;
}

bool reserve_push(GMM_Inst* g, uint32_t channel, uint32_t index) {
  GmmMu* mu = mu_of(g);
  if (!valid_channel(mu, channel)) return false;
  MuReserve& r = res(mu, channel);
  if (r.mr_Channel != 0 || r.mr_Stack == nullptr) return false;
  if (index != kMuNoPurpose && open_entry(r, index) == nullptr) return false;
  uint32_t room = std::max<uint32_t>(r.mr_Capacity, 2) - 1;
  if (stack_depth(r) >= room) return false;
  r.mr_Top = r.mr_Top == nullptr ? r.mr_Stack : r.mr_Top + 1;
  *r.mr_Top = index;
  return true;
}

bool reserve_pop(GMM_Inst* g, uint32_t channel) {
  GmmMu* mu = mu_of(g);
  if (!valid_channel(mu, channel)) return false;
  MuReserve& r = res(mu, channel);
  if (r.mr_Stack == nullptr || r.mr_Top == nullptr) return false;
  r.mr_Top = r.mr_Top == r.mr_Stack ? nullptr : r.mr_Top - 1;
  return true;
}

bool set_chan_reserve(GMM_Inst* g, uint32_t channel, uint64_t bytes) {
  GmmMu* mu = mu_of(g);
  if (!valid_channel(mu, channel)) return false;
  MuReserve& r = res(mu, channel);
  if (r.mr_Total != 0 || bytes > kMuReserveMax) return false;
  if (bytes == r.mr_Channel) return true;
  auto change = static_cast<int32_t>(static_cast<int64_t>(bytes) - static_cast<int64_t>(r.mr_Channel));
  return gmm_mu_reserve_adjust(mu, channel, kMuChannelMode, 0, change, nullptr);
}

bool get_chan_reserve(GMM_Inst* g, uint32_t channel, uint64_t* bytes) {
  GmmMu* mu = mu_of(g);
  *bytes = valid_channel(mu, channel) ? res(mu, channel).mr_Channel : 0;
  return true;
}

// Refusals shared by set, grow and shrink; the open entry when the call may go on.
MuPurpose* purpose_for_change(GmmMu* mu, uint32_t channel, uint32_t index, uint64_t bytes) {
  if (!valid_channel(mu, channel)) return nullptr;
  MuReserve& r = res(mu, channel);
  if (r.mr_Channel != 0 || bytes > kMuReserveMax) return nullptr;
  return open_entry(r, index);
}

bool reserve_set(GMM_Inst* g, uint32_t channel, uint32_t index, uint64_t bytes) {
  GmmMu* mu = mu_of(g);
  MuPurpose* p = purpose_for_change(mu, channel, index, bytes);
  if (p == nullptr) return false;
  if (bytes == p->mp_Bytes) return true;
  auto change = static_cast<int32_t>(static_cast<int64_t>(bytes) - static_cast<int64_t>(p->mp_Bytes));
  return gmm_mu_reserve_adjust(mu, channel, kMuPurposeMode, index, change, nullptr);
}

bool reserve_grow(GMM_Inst* g, uint32_t channel, uint32_t index, uint64_t bytes) {
  GmmMu* mu = mu_of(g);
  if (purpose_for_change(mu, channel, index, bytes) == nullptr) return false;
  return gmm_mu_reserve_adjust(mu, channel, kMuPurposeMode, index, static_cast<int32_t>(bytes), nullptr);
}

bool reserve_shrink(GMM_Inst* g, uint32_t channel, uint32_t index, uint64_t bytes) {
  GmmMu* mu = mu_of(g);
  if (purpose_for_change(mu, channel, index, bytes) == nullptr) return false;
  return gmm_mu_reserve_adjust(mu, channel, kMuPurposeMode, index, -static_cast<int32_t>(bytes), nullptr);
}

void total_reserved(GMM_Inst* g, uint64_t* bytes) {
  GmmMu* mu = mu_of(g);
  uint64_t sum = 0;
  for (uint32_t c = 0; c < mu->gmu_ChannelCount; ++c) {
    MuReserve& r = res(mu, c);
    sum += r.mr_Channel != 0 ? r.mr_Channel : r.mr_Total;
  }
  *bytes = sum;
}

void reserve_info(GMM_Inst* g, uint32_t channel, uint32_t* index, uint64_t* bytes) {
  GmmMu* mu = mu_of(g);
  if (!valid_channel(mu, channel)) {
    *index = kMuNoPurpose;
    *bytes = 0;
    return;
  }
  MuReserve& r = res(mu, channel);
  if (r.mr_Channel != 0) {
    *bytes = r.mr_Channel;
    *index = kMuNoPurpose;
    return;
  }
  if (*index != kMuNoPurpose) {
    MuPurpose* p = open_entry(r, *index);
    *bytes = p != nullptr ? p->mp_Bytes : 0;
    return;
  }
  *bytes = r.mr_Total;
  for (uint32_t i = r.mr_Count; i > 0; --i) {
    if (r.mr_Table[i - 1].mp_Open != 0) {
      *index = i - 1;
      break;
    }
  }
}

}  // namespace

uint64_t gmm_mu_reserve_area(uint32_t channels, uint32_t purposes, uint32_t capacity, uint64_t align) {
  uint64_t a = area_align(align);
  return a + align_up(uint64_t{channels} * purposes * sizeof(MuPurpose), a) + a +
         uint64_t{channels} * capacity * sizeof(uint32_t);
}

void gmm_mu_reserve_setup(GmmMu* mu, uint8_t* tables, uint32_t purposes, uint32_t capacity) {
  uint64_t a = area_align(mu->gmu_Align);
  auto* table = reinterpret_cast<MuPurpose*>(align_up(reinterpret_cast<uint64_t>(tables), a));
  uint64_t stacks_at = reinterpret_cast<uint64_t>(table + uint64_t{mu->gmu_ChannelCount} * purposes);
  auto* stack = reinterpret_cast<uint32_t*>(align_up(stacks_at, a));
  for (uint32_t c = 0; c < mu->gmu_ChannelCount; ++c) {
    MuReserve& r = res(mu, c);
    r = MuReserve{};
    if (purposes == 0) continue;
    r.mr_Table = table + uint64_t{c} * purposes;
    r.mr_Count = purposes;
    if (capacity != 0) {
      r.mr_Stack = stack + uint64_t{c} * capacity;
      r.mr_Capacity = capacity;
    }
  }
}

MuPurpose* gmm_mu_active_purpose(GmmMu* mu, uint32_t channel) {
  if (channel >= mu->gmu_ChannelCount) return nullptr;
  MuReserve& r = res(mu, channel);
  if (r.mr_Total == 0 || r.mr_Top == nullptr || *r.mr_Top == kMuNoPurpose) return nullptr;
  MuPurpose* p = open_entry(r, *r.mr_Top);
  return p != nullptr && p->mp_Bytes != 0 ? p : nullptr;
}

void gmm_mu_purpose_consume(GmmMu* mu, uint32_t channel, MuPurpose* p, uint64_t n) {
  uint64_t take = std::min(p->mp_Bytes, n);
  p->mp_Bytes -= take;
  res(mu, channel).mr_Total -= take;
}

void gmm_mu_purpose_credit(GmmMu* mu, uint32_t channel, MuPurpose* p, uint64_t n) {
  p->mp_Bytes += n;
  res(mu, channel).mr_Total += n;
}

bool gmm_mu_reserve_adjust(GmmMu* mu, uint32_t channel, MuReserveMode mode, uint32_t index, int32_t change,
                           uint8_t* flag) {
  if (mu->gmu_BaseKind != kMuBaseGam || !valid_channel(mu, channel)) return false;
  MuReserve& r = res(mu, channel);
  MuChannel& ch = mu->gmu_Channels[channel];
  MuPurpose* p = entry(r, index);
  // Held bytes are whole GAM blocks: count in the unit the GAM grants.
  const int64_t unit = static_cast<int64_t>(mu->gmu_BaseUnit);
  int64_t d = 0, T = 0, F = 0;
  auto compute = [&] {
    int64_t c = change;
    if (mode == kMuPurposeMode) {
      int64_t have = p != nullptr ? static_cast<int64_t>(p->mp_Bytes) : 0;
      d = c < 0 ? -std::min(have, -c) : c;
      T = static_cast<int64_t>(r.mr_Total) + d;
      F = static_cast<int64_t>(ch.mch_Obtained) - static_cast<int64_t>(ch.mch_InUse);
    } else {
      d = c < 0 ? -std::min(static_cast<int64_t>(r.mr_Channel), -c) : c;
      T = static_cast<int64_t>(r.mr_Channel) + d;
      F = static_cast<int64_t>(ch.mch_Obtained);
    }
  };
  auto held = [&] { return static_cast<int64_t>(r.mr_Held); };
  auto give_back = [&](int64_t n) {
    if (n <= 0) return true;
    if (base_reserve(mu, -n, nullptr, nullptr, flag)) {
      r.mr_Held -= std::min<uint64_t>(r.mr_Held, static_cast<uint64_t>(n * unit));
      return true;
    }
    return !(flag != nullptr && *flag != 0);
  };
  auto apply = [&] {
    if (mode == kMuPurposeMode && p != nullptr) {
      if (d > 0) {
        p->mp_Bytes += static_cast<uint64_t>(d);
        r.mr_Total += static_cast<uint64_t>(d);
      } else if (d < 0) {
        uint64_t take = std::min(p->mp_Bytes, static_cast<uint64_t>(-d));
        p->mp_Bytes -= take;
        r.mr_Total -= take;
      }
    } else if (mode == kMuChannelMode) {
      if (d > 0) r.mr_Channel += static_cast<uint64_t>(d);
      if (d < 0) r.mr_Channel -= std::min(r.mr_Channel, static_cast<uint64_t>(-d));
    }
    return true;
  };
  auto surplus = [&] {
    if (held() == 0) return apply();
    int64_t s = held() + F - T;
    if (T != 0 && s < 2 * unit) return apply();
    int64_t m = std::min(s, held()) / unit;
    if (m > 0 && !give_back(m)) return false;
    return apply();
  };

  SavedAdjust saved{mu, channel, mode, index, change, flag};
  compute();
  int64_t n = 0;
  for (int pass = 1;; ++pass) {
    if (held() + F >= T) return surplus();
    n = (T - held() - F + unit - 1) / unit;
    if (n > INT32_MAX) n = INT32_MAX;
    uint8_t abort = 0;
    int64_t before_F = F, before_T = T;
    if (base_reserve(mu, n, &saved, &abort, flag)) {
      r.mr_Held += static_cast<uint64_t>(n * unit);
    } else {
      if (flag != nullptr && *flag != 0) return false;
      if (abort != 0) return true;  // a run inside the base completed the change
      n = 0;
    }
    compute();
    if (d < 0) return apply();
    if ((F == before_F && T == before_T) || pass == 3) break;
    if (n > 0 && !give_back(n)) return false;
    n = 0;
  }
  if (held() + F >= T) return apply();
  give_back(n);
  return false;
}

void gmm_mu_reserve_rebalance(GmmMu* mu, uint32_t channel) {
  MuReserve& r = res(mu, channel);
  if (r.mr_Total == 0 && r.mr_Channel == 0) return;
  gmm_mu_reserve_adjust(mu, channel, r.mr_Total != 0 ? kMuPurposeMode : kMuChannelMode, 0, 0, nullptr);
}

void gmm_mu_reserve_release_all(GmmMu* mu) {
  if (mu->gmu_BaseKind != kMuBaseGam) return;
  for (uint32_t c = 0; c < mu->gmu_ChannelCount; ++c) {
    MuReserve& r = res(mu, c);
    uint64_t blocks = r.mr_Held / mu->gmu_BaseUnit;
    if (blocks != 0 && !base_reserve(mu, -static_cast<int64_t>(blocks), nullptr, nullptr, nullptr)) continue;
    for (uint32_t i = 0; r.mr_Table != nullptr && i < r.mr_Count; ++i) r.mr_Table[i] = MuPurpose{};
    r.mr_Total = 0;
    r.mr_Channel = 0;
    r.mr_Held = 0;
    r.mr_Top = nullptr;
  }
}

void gmm_mu_reserve_install(GMM_Inst* g, bool stats) {
  if (!stats) return;
  g->gmm_ReserveOpen = reserve_open;
  g->gmm_ReserveClose = reserve_close;
  g->gmm_ReservePush = reserve_push;
  g->gmm_ReservePop = reserve_pop;
  g->gmm_SetChanReserve = set_chan_reserve;
  g->gmm_GetChanReserve = get_chan_reserve;
  g->gmm_ReserveSet = reserve_set;
  g->gmm_ReserveGrow = reserve_grow;
  g->gmm_ReserveShrink = reserve_shrink;
  g->gmm_TotalReserved = total_reserved;
  g->gmm_ReserveInfo = reserve_info;
}
