// Stand-in output module ("vovozez.dll"): frames the job, document and page events and the
// page data into a printer byte stream, written back through the driver's write callback.
//
// The stream (all integers little-endian):
//   header:  "RVOM" | u32 version (1) | u32 n | n bytes of job identifier text
//   records: u32 tag | u32 length | length bytes of payload
//     'JOBS' document name, user name, machine name, each NUL-terminated
//     'DOCS' the 400-byte document record (its pointers as written, not followed)
//     'PAGE' the 28-byte page record
//     'DATA' a chunk of page data; 'DATL' the page's last chunk
//     'EPAG', 'EDOC', 'EJOB' (empty) end of page, document, job
// The module copies every record and string it keeps: the driver frees them after each call.
#include <cstring>
#include <string>

#include "driver/ddi/outmod_records.h"
#include "platform/win_types.h"

namespace {

constexpr uint32_t kStreamVersion = 1;

constexpr uint32_t Tag(const char (&t)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(t[0])) | static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[3])) << 24;
}

struct Job {
  OutModWriteCallback write;
  void* context;
  std::string id;
  bool failed;
};

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool Send(Job* job, const std::string& bytes) {
  if (job->failed) return false;
  uint32_t written = 0;
  if (job->write(job->context, bytes.data(), static_cast<uint32_t>(bytes.size()), &written) == FALSE ||
      written != bytes.size()) {
    job->failed = true;
    return false;
  }
  return true;
}

bool Record(Job* job, uint32_t tag, const void* payload, size_t size) {
  std::string out;
  out.reserve(8 + size);
  PutU32(out, tag);
  PutU32(out, static_cast<uint32_t>(size));
  if (size > 0) out.append(static_cast<const char*>(payload), size);
  return Send(job, out);
}

// A fixed field: up to its NUL or its size, whichever comes first.
std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

}  // namespace

RARIVA_EXPORT void* ComDmpStartJobCmd(OutModJobRecord* record) {
  if (record == nullptr || record->ojr_WriteCallback == nullptr || record->ojr_JobId == nullptr) return nullptr;
  auto* job = new Job{record->ojr_WriteCallback, record->ojr_Context,
                      Field(record->ojr_JobId, kOutModJobIdBytes), false};
  std::string header = "RVOM";
  PutU32(header, kStreamVersion);
  PutU32(header, static_cast<uint32_t>(job->id.size()));
  header += job->id;
  std::string names = Field(record->ojr_DocumentName, kOutModDocNameBytes);
  names.push_back('\0');
  names += Field(record->ojr_UserName, kOutModUserNameBytes);
  names.push_back('\0');
  names += Field(record->ojr_MachineName, kOutModMachineNameBytes);
  names.push_back('\0');
  if (!Send(job, header) || !Record(job, Tag("JOBS"), names.data(), names.size())) {
    delete job;
    return nullptr;
  }
  return job;
}

RARIVA_EXPORT BOOL ComDmpEndJobCmd(void* handle) {
  auto* job = static_cast<Job*>(handle);
  if (job == nullptr) return FALSE;
  const bool ok = Record(job, Tag("EJOB"), nullptr, 0);
  delete job;
  return ok ? TRUE : FALSE;
}

RARIVA_EXPORT BOOL ComDmpStartDocCmd(OutModDocRecord* doc, void* handle, void*) {
  if (doc == nullptr || handle == nullptr) return FALSE;
  return Record(static_cast<Job*>(handle), Tag("DOCS"), doc, sizeof *doc) ? TRUE : FALSE;
}

RARIVA_EXPORT BOOL ComDmpEndDocCmd(void* handle, void*) {
  if (handle == nullptr) return FALSE;
  return Record(static_cast<Job*>(handle), Tag("EDOC"), nullptr, 0) ? TRUE : FALSE;
}

RARIVA_EXPORT BOOL ComDmpStartPageCmd(OutModPageRecord* page, void* handle, const uint32_t* settings,
                                      OutputModuleTable*) {
  if (page == nullptr || handle == nullptr || settings == nullptr) return FALSE;
  return Record(static_cast<Job*>(handle), Tag("PAGE"), page, sizeof *page) ? TRUE : FALSE;
}

RARIVA_EXPORT BOOL ComDmpEndPageCmd(void* handle) {
  if (handle == nullptr) return FALSE;
  return Record(static_cast<Job*>(handle), Tag("EPAG"), nullptr, 0) ? TRUE : FALSE;
}

RARIVA_EXPORT uint64_t ComDmpFunctionCmd(const void* data, void* handle, OutModDataDescriptor* descriptor) {
  if (handle == nullptr || descriptor == nullptr || (data == nullptr && descriptor->odd_Count != 0)) return 0;
  const uint32_t tag = descriptor->odd_LastOfPage != 0 ? Tag("DATL") : Tag("DATA");
  return Record(static_cast<Job*>(handle), tag, data, descriptor->odd_Count) ? 1 : 0;
}
