/*
 * Routes formatted lines to a table of streams indexed by channel number, beside a parallel table
 * of levels. The LOG_ calls on an existing logger hold its semaphore while they use the tables,
 * and the growing and binding helpers rely on that hold. A line is formatted first, then its
 * channel is resolved and its level checked, and only then does it reach the writer callback or
 * the stream.
 */
#include "ostra/pell/pell-core/log/log.h"

#include <cerrno>
#include <cstring>

#include "ostra/pell/pell-core/gmm/gmm.h"
#include "ostra/pell/pell-core/gos/gos.h"
#include "ostra/pell/pell-core/gut/gut-snprintf.h"

namespace {

constexpr uint32_t kSemaphoreWaitBlocking = 0;

bool lock(LOG_Inst* log) {
  return log->log_Gos->gos_Ops->gos_SemaphoreWait(log->log_Gos, log->log_Lock,
                                                  kSemaphoreWaitBlocking,
                                                  log->log_LockTimeout) == GOS_SEM_OK;
}

uint32_t unlock(LOG_Inst* log) {
  return log->log_Gos->gos_Ops->gos_SemaphoreSignal(log->log_Gos, log->log_Lock);
}

bool has_stream(const GIO_Stream& s) { return s.gs_Impl != nullptr && s.gs_Ops != nullptr; }

bool valid_channel(int32_t channel) { return channel >= 0 && channel < kLogMaxChannels; }

// Binds channel to a copy of the default channel's stream. The copy is taken first:
// growing the table may move the entry it came from.
uint32_t bind_to_default(LOG_Inst* log, int32_t channel) {
  const GIO_Stream fallback = log->log_Channels[log->log_DefaultChannel];
  return log_channel_set(log, &fallback, channel, 0);
}

}  // namespace

uint32_t log_channel_set(LOG_Inst* log, const GIO_Stream* stream, int32_t channel,
                         uint8_t make_default) {
  if (log == nullptr || stream == nullptr || !valid_channel(channel)) return LOG_EINVAL;
  const auto index = static_cast<uint32_t>(channel);
  // Growth goes exactly up to the requested channel. With one entry, channel 4 makes the tables 5
  // long: entry 4 gets the stream, while 1 to 3 stay without one until a line or a call binds
  // them.
  if (index >= log->log_TableSize) {
    const uint32_t size = index + 1;
    auto* channels = static_cast<GIO_Stream*>(
        GMM_realloc(log->log_Allocator, log->log_Channels, uint64_t{size} * sizeof(GIO_Stream)));
    if (channels == nullptr) return LOG_ENOMEM;
    // The old block may be gone: keep the moved table even if the other one fails.
    log->log_Channels = channels;
    auto* levels = static_cast<int32_t*>(
        GMM_realloc(log->log_Allocator, log->log_Levels, uint64_t{size} * sizeof(int32_t)));
    if (levels == nullptr) return LOG_ENOMEM;
    log->log_Levels = levels;
    // Zeroed descriptors have a null impl, which has_stream reads as unbound.
    std::memset(channels + log->log_TableSize, 0,
                (size - log->log_TableSize) * sizeof(GIO_Stream));
    for (uint32_t i = log->log_TableSize; i < size; ++i) levels[i] = kLogUseDefaultLevel;
    // Raised only once both tables have grown and their new entries are filled, so an index below
    // log_TableSize is valid in both, even after a failed growth.
    log->log_TableSize = size;
  }
  GIO_Stream& entry = log->log_Channels[index];
  // Only an entry without a stream counts as a new channel; replacing a bound stream leaves the
  // count alone.
  if (!has_stream(entry)) {
    if (log->log_ChannelsInUse >= static_cast<uint32_t>(kLogMaxChannels)) return LOG_ETOOMANY;
    ++log->log_ChannelsInUse;
  }
  entry = *stream;
  if (make_default != 0) log->log_DefaultChannel = channel;
  return LOG_OK;
}

uint32_t LOG_create(const GIO_Stream* stream, GMM_Inst* gmm, GOS_Inst* gos, uint32_t lock_timeout,
                    LOG_WriteCallback writer, uint64_t user_data, LOG_Inst** out) {
  if (out != nullptr) *out = nullptr;
  if (stream == nullptr || gmm == nullptr || gos == nullptr || out == nullptr) return LOG_EINVAL;
  errno = 0;
  auto* log = static_cast<LOG_Inst*>(GMM_calloc(gmm, sizeof(LOG_Inst), 0));
  if (log == nullptr) return LOG_ENOMEM;
  log->log_Channels = static_cast<GIO_Stream*>(GMM_alloc(gmm, sizeof(GIO_Stream), 0));
  log->log_Levels = static_cast<int32_t*>(GMM_alloc(gmm, sizeof(int32_t), 0));
  uint32_t code = LOG_OK;
  if (log->log_Channels == nullptr || log->log_Levels == nullptr) {
    code = LOG_ENOMEM;
  } else if (gos->gos_Ops->gos_SemaphoreCreate(gos, nullptr, &log->log_Lock, 1, 1) != GOS_SEM_OK) {
    code = LOG_ELOCK;
  }
  // The instance is handed out only after this point, so a failed step can release everything here
  // without another thread having seen it.
  if (code != LOG_OK) {
    GMM_free(gmm, log->log_Levels);
    GMM_free(gmm, log->log_Channels);
    GMM_free(gmm, log);
    return code;
  }
  log->log_Allocator = gmm;
  log->log_Gos = gos;
  log->log_Writer = writer;
  log->log_UserData = user_data;
  log->log_LockTimeout = lock_timeout;
  log->log_DefaultLevel = kLogDefaultLevel;
  log->log_ChannelsInUse = 1;
  log->log_TableSize = 1;
  log->log_DefaultChannel = 0;
  log->log_Levels[0] = kLogUseDefaultLevel;
  log->log_Channels[0] = *stream;
  *out = log;
  return LOG_OK;
}

uint32_t LOG_channel_printf(LOG_Inst* log, int32_t level, int32_t channel, const char* format,
                            ...) {
  if (log == nullptr || format == nullptr || format[0] == '\0') return LOG_EINVAL;
  // The text is built on the caller's stack before the lock is taken, so slow formatting does not
  // hold up other threads.
  char line[kLogLineBytes];
  va_list args;
  va_start(args, format);
  const int64_t length = GUT_vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length < 0) return LOG_ELOCK;
  if (!lock(log)) return LOG_ELOCK;

  // A negative channel is the default one; resolve it before any size comparison.
  const int32_t target = channel < 0 ? log->log_DefaultChannel : channel;
  uint32_t result = LOG_OK;
  // This runs before the level check, so even a line that is then filtered out makes the tables
  // grow. A channel above the limit comes back as LOG_EINVAL from log_channel_set.
  if (static_cast<uint32_t>(target) >= log->log_TableSize) {
    result = bind_to_default(log, target);
    if (result != LOG_OK) {
      unlock(log);
      return result;
    }
  }
  const int32_t own = log->log_Levels[target];
  // Because -1 stands for the default, it cannot serve as a channel's own level. With the default
  // at 2, a line of level 2 is written and one of level 3 is dropped with LOG_OK.
  const int32_t allowed = own == kLogUseDefaultLevel ? log->log_DefaultLevel : own;
  if (level <= allowed) {
    if (!has_stream(log->log_Channels[target])) bind_to_default(log, target);
    // Taken after any binding, since growing the table may have moved it.
    GIO_Stream* entry = &log->log_Channels[target];
    if (!has_stream(*entry)) {
      result = LOG_OK;
    } else if (log->log_Writer != nullptr) {
      // The writer runs with the lock held. It must not call back into this logger: the semaphore
      // has a single count, so the call would wait for its own thread, without end when the
      // timeout is 0.
      result = log->log_Writer(entry, log->log_UserData, log->log_Gos, level, target, line,
                               static_cast<uint64_t>(length));
    } else {
      const auto count = static_cast<uint64_t>(length);
      const uint64_t written = entry->gs_Ops->gso_Write(line, 1, count, entry->gs_Impl);
      // The whole "or" is the condition: a short write or a stream error gives LOG_ELOCK, the same
      // code as a lock that could not be taken.
      result = written < count || entry->gs_Ops->gso_Error(entry->gs_Impl) != 0 ? LOG_ELOCK
                                                                                 : LOG_OK;
    }
  }
  unlock(log);
  return result;
}

uint32_t LOG_set_channel_stream(LOG_Inst* log, const GIO_Stream* stream, int32_t channel,
                                uint8_t make_default) {
  if (log == nullptr || stream == nullptr) return LOG_EINVAL;
  if (!lock(log)) return LOG_ELOCK;
  // The channel range is checked in there, and the default channel moves only after the stream has
  // been stored.
  const uint32_t result = log_channel_set(log, stream, channel, make_default);
  unlock(log);
  return result;
}

uint32_t LOG_set_default_level(LOG_Inst* log, int32_t level) {
  if (log == nullptr) return LOG_EINVAL;
  if (!lock(log)) return LOG_ELOCK;
  // Channels marked kLogUseDefaultLevel follow at once, because the default is looked up for each
  // line.
  log->log_DefaultLevel = level;
  unlock(log);
  return LOG_OK;
}

uint32_t LOG_set_channel_level(LOG_Inst* log, int32_t level, int32_t channel) {
  if (log == nullptr || !valid_channel(channel)) return LOG_EINVAL;
  if (!lock(log)) return LOG_ELOCK;
  uint32_t result = LOG_EINVAL;
  // Levels can be set for an entry that has no stream yet; binding it later keeps the level.
  if (static_cast<uint32_t>(channel) < log->log_TableSize) {
    log->log_Levels[channel] = level;
    result = LOG_OK;
  }
  unlock(log);
  return result;
}

uint32_t LOG_set_default_channel(LOG_Inst* log, int32_t channel) {
  if (log == nullptr || channel < 0) return LOG_EINVAL;
  if (!lock(log)) return LOG_ELOCK;
  // The table size is read under the lock: another thread may be growing it.
  uint32_t result = LOG_EINVAL;
  if (static_cast<uint32_t>(channel) < log->log_TableSize) {
    log->log_DefaultChannel = channel;
    result = LOG_OK;
  }
  unlock(log);
  return result;
}

uint32_t LOG_destroy(LOG_Inst* log) {
  if (log == nullptr) return LOG_EINVAL;
  if (!lock(log)) return LOG_ELOCK;
  // The lock and the GOS layer live in the logger: keep them before it is freed.
  GOS_Inst* gos = log->log_Gos;
  GOS_Semaphore* sem = log->log_Lock;
  GMM_Inst* gmm = log->log_Allocator;
  GMM_free(gmm, log->log_Levels);
  GMM_free(gmm, log->log_Channels);
  GMM_free(gmm, log);
  // unlock() cannot be used here, as it reads the logger that has just been freed. If the signal
  // fails, the semaphore is not destroyed.
  if (gos->gos_Ops->gos_SemaphoreSignal(gos, sem) != GOS_SEM_OK) return LOG_EUNLOCK;
  return gos->gos_Ops->gos_SemaphoreDestroy(gos, sem) == GOS_SEM_OK ? LOG_OK : LOG_EUNLOCK;
}
