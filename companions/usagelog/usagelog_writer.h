// The usage-log writer "zorul64.dll": WriteAppInfoW appends each record it is given to
// "C:\zorul64-records.log" under the stand-in root, one line a record: the log name in
// UTF-8, a tab, the XML text in UTF-8. Its result is 1 unless ZorulSetResult set another.
#pragma once

#include "platform/win_types.h"

inline constexpr char16_t kUsageWriterRecords[] = u"C:\\zorul64-records.log";
inline constexpr char kUsageWriterFile[] = "zorul64.dll";

using ZorulSetResultProc = void (*)(int result);
