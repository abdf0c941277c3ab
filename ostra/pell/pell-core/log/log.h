// LOG: writes formatted lines to numbered channels, each bound to a GIO stream, and
// drops lines whose level is above their channel's level (smaller numbers are more
// important). One GOS semaphore serialises all its work, so lines from several threads
// never interleave. The logger never raises; it answers codes.
#pragma once

#include <cstdint>

#include "ostra/pell/pell-core/gio/gio.h"

struct GMM_Inst;
struct GOS_Inst;
struct GOS_Semaphore;

// Result codes.
enum : uint32_t {
  LOG_OK = 0,
  LOG_EINVAL = 22,          // bad argument
  LOG_ENOMEM = 12,          // allocation failed
  LOG_ETOOMANY = 28,        // too many channels
  LOG_ELOCK = 1000,         // the lock could not be taken, or a write failed
  LOG_EUNLOCK = 1001,       // the lock could not be released or destroyed at the end
};

inline constexpr int32_t kLogMaxChannels = 9999;   // channels 0 to 9998
inline constexpr int32_t kLogDefaultLevel = 2;
inline constexpr int32_t kLogUseDefaultLevel = -1; // a channel level entry meaning "default"
inline constexpr uint32_t kLogLineBytes = 1024;    // lines are cut to 1023 characters

// Writes one line for the logger instead of its own write path; 0 for success, else
// the code LOG_channel_printf returns. channel_stream points into the channel table.
using LOG_WriteCallback = uint32_t (*)(GIO_Stream* channel_stream, uint64_t user_data,
                                       GOS_Inst* gos, int32_t level, int32_t channel,
                                       const char* text, uint64_t length);

struct LOG_Inst {
  GMM_Inst* log_Allocator;      // holds the logger and both tables
  GOS_Inst* log_Gos;
  GOS_Semaphore* log_Lock;      // maximum 1, initially 1
  LOG_WriteCallback log_Writer; // or null
  uint64_t log_UserData;        // handed to the writer
  uint32_t log_LockTimeout;     // ms for every wait; 0 = no limit
  int32_t log_DefaultLevel;
  int32_t* log_Levels;          // one per channel; kLogUseDefaultLevel = the default level
  int32_t log_DefaultChannel;
  uint32_t log_ChannelsInUse;   // entries with a stream
  uint32_t log_TableSize;       // entries of both tables
  GIO_Stream* log_Channels;     // descriptors by value; null impl = no stream
};

// A logger whose channel 0 is a copy of stream. 0 with *out set; 22 for a null
// argument, 12 without memory, 1000 when the semaphore cannot be made; on failure
// nothing stays allocated and *out is null. The default level is 2.
uint32_t LOG_create(const GIO_Stream* stream, GMM_Inst* gmm, GOS_Inst* gos, uint32_t lock_timeout,
                    LOG_WriteCallback writer, uint64_t user_data, LOG_Inst** out);

// Formats one line (cut to 1023 characters) and writes it to channel (negative: the
// default channel) when level is at most the channel's level. A channel used for the
// first time is bound to the default channel's stream. 0 also when the line is
// filtered out; 22 bad argument; 1000 lock or write failure; or the writer's code.
uint32_t LOG_channel_printf(LOG_Inst* log, int32_t level, int32_t channel, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Binds channel (0 to 9998) to a copy of stream; make_default makes it the default.
uint32_t LOG_set_channel_stream(LOG_Inst* log, const GIO_Stream* stream, int32_t channel,
                                uint8_t make_default);

// Sets the level of channels without a level of their own.
uint32_t LOG_set_default_level(LOG_Inst* log, int32_t level);

// Sets the level of an existing channel; 22 for a channel beyond the tables.
uint32_t LOG_set_channel_level(LOG_Inst* log, int32_t level, int32_t channel);

// Makes an existing channel the default; 22 for one beyond the tables.
uint32_t LOG_set_default_channel(LOG_Inst* log, int32_t channel);

// Releases the logger and its lock; the channel streams are not closed. 1000 when the
// lock cannot be taken (nothing is released), 1001 when it cannot be released or
// destroyed afterwards.
uint32_t LOG_destroy(LOG_Inst* log);

// The body behind LOG_set_channel_stream and first-use binding; the caller holds the
// lock. Grows both tables to channel + 1 entries when needed.
uint32_t log_channel_set(LOG_Inst* log, const GIO_Stream* stream, int32_t channel,
                         uint8_t make_default);
