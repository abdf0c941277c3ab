// The spooler's printer interface of the Windows stand-in: printers with their information
// levels and driver files, printer data under keys, forms, ports, jobs whose bytes land in a
// file per job, and the spooler's own impersonation calls. Every Get/Enum call without a
// buffer fails with ERROR_INSUFFICIENT_BUFFER (122) and the size needed; GetPrinterData[Ex]W
// answer ERROR_MORE_DATA (234) to a probe and ERROR_FILE_NOT_FOUND (2) for an absent value.
#pragma once

#include "platform/spooler/win_devmode.h"
#include "platform/registry/win_reg_types.h"
#include "platform/win_types.h"

// Printer access rights.
constexpr DWORD PRINTER_ACCESS_ADMINISTER = 0x00000004;
constexpr DWORD PRINTER_ACCESS_USE = 0x00000008;
constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
constexpr DWORD PRINTER_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | PRINTER_ACCESS_ADMINISTER | PRINTER_ACCESS_USE;

constexpr DWORD PRINTER_ATTRIBUTE_LOCAL = 0x00000040;
constexpr DWORD PRINTER_ATTRIBUTE_ENABLE_BIDI = 0x00000800;

constexpr DWORD JOB_STATUS_DELETING = 0x00000004;

constexpr DWORD FORM_USER = 0;
constexpr DWORD FORM_BUILTIN = 1;
constexpr DWORD FORM_PRINTER = 2;

struct PRINTER_DEFAULTSW {
  LPWSTR pDatatype;
  DEVMODEW* pDevMode;
  DWORD DesiredAccess;
};

struct PRINTER_INFO_2W {
  LPWSTR pServerName;
  LPWSTR pPrinterName;
  LPWSTR pShareName;
  LPWSTR pPortName;
  LPWSTR pDriverName;
  LPWSTR pComment;
  LPWSTR pLocation;
  DEVMODEW* pDevMode;
  LPWSTR pSepFile;
  LPWSTR pPrintProcessor;
  LPWSTR pDatatype;
  LPWSTR pParameters;
  void* pSecurityDescriptor;
  DWORD Attributes;
  DWORD Priority;
  DWORD DefaultPriority;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD Status;
  DWORD cJobs;
  DWORD AveragePPM;
};

struct PRINTER_INFO_4W {
  LPWSTR pPrinterName;
  LPWSTR pServerName;  // null for a printer of this machine
  DWORD Attributes;
};

struct PRINTER_INFO_5W {
  LPWSTR pPrinterName;
  LPWSTR pPortName;
  DWORD Attributes;
  DWORD DeviceNotSelectedTimeout;
  DWORD TransmissionRetryTimeout;
};

struct DRIVER_INFO_1W {
  LPWSTR pName;
};

struct DRIVER_INFO_2W {
  DWORD cVersion;
  LPWSTR pName;
  LPWSTR pEnvironment;
  LPWSTR pDriverPath;
  LPWSTR pDataFile;  // the model's data-file library
  LPWSTR pConfigFile;  // the user-interface library
};

struct DRIVER_INFO_3W {
  DWORD cVersion;
  LPWSTR pName;
  LPWSTR pEnvironment;
  LPWSTR pDriverPath;
  LPWSTR pDataFile;
  LPWSTR pConfigFile;
  LPWSTR pHelpFile;
  LPWSTR pDependentFiles;  // a list of strings ending with an empty one
  LPWSTR pMonitorName;
  LPWSTR pDefaultDataType;
};

struct FORM_INFO_1W {
  DWORD Flags;  // FORM_USER, FORM_BUILTIN or FORM_PRINTER
  LPWSTR pName;
  SIZEL Size;  // 0.001 mm
  RECTL ImageableArea;
};

struct PORT_INFO_2W {
  LPWSTR pPortName;
  LPWSTR pMonitorName;
  LPWSTR pDescription;
  DWORD fPortType;
  DWORD Reserved;
};

struct JOB_INFO_1W {
  DWORD JobId;
  LPWSTR pPrinterName;
  LPWSTR pMachineName;
  LPWSTR pUserName;
  LPWSTR pDocument;
  LPWSTR pDatatype;
  LPWSTR pStatus;
  DWORD Status;
  DWORD Priority;
  DWORD Position;
  DWORD TotalPages;
  DWORD PagesPrinted;
  SYSTEMTIME Submitted;
};

struct JOB_INFO_2W {
  DWORD JobId;
  LPWSTR pPrinterName;
  LPWSTR pMachineName;
  LPWSTR pUserName;
  LPWSTR pDocument;
  LPWSTR pNotifyName;
  LPWSTR pDatatype;
  LPWSTR pPrintProcessor;
  LPWSTR pParameters;
  LPWSTR pDriverName;
  DEVMODEW* pDevMode;
  LPWSTR pStatus;
  void* pSecurityDescriptor;
  DWORD Status;
  DWORD Priority;
  DWORD Position;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD TotalPages;
  DWORD Size;
  SYSTEMTIME Submitted;
  DWORD Time;
  DWORD PagesPrinted;
};

struct DOC_INFO_1W {
  LPWSTR pDocName;
  LPWSTR pOutputFile;
  LPWSTR pDatatype;
};

struct PRINTPROCESSOR_CAPS_1 {
  DWORD dwLevel;
  DWORD dwNupOptions;      // bit k: k + 1 pages per sheet
  DWORD dwPageOrderFlags;  // bit 0: reverse order
  DWORD dwNumberOfCopies;
};

RARIVA_EXPORT BOOL OpenPrinterW(LPCWSTR name, HANDLE* printer, PRINTER_DEFAULTSW* defaults);
RARIVA_EXPORT BOOL ClosePrinter(HANDLE printer);
RARIVA_EXPORT BOOL GetPrinterW(HANDLE printer, DWORD level, BYTE* buffer, DWORD size, DWORD* needed);
RARIVA_EXPORT BOOL GetPrinterDriverW(HANDLE printer, LPCWSTR environment, DWORD level, BYTE* buffer, DWORD size,
                                     DWORD* needed);
RARIVA_EXPORT DWORD GetPrinterDataW(HANDLE printer, LPCWSTR name, DWORD* type, BYTE* buffer, DWORD size,
                                    DWORD* needed);
RARIVA_EXPORT DWORD GetPrinterDataExW(HANDLE printer, LPCWSTR key, LPCWSTR name, DWORD* type, BYTE* buffer,
                                      DWORD size, DWORD* needed);
RARIVA_EXPORT DWORD SetPrinterDataW(HANDLE printer, LPCWSTR name, DWORD type, const BYTE* data, DWORD size);
RARIVA_EXPORT DWORD SetPrinterDataExW(HANDLE printer, LPCWSTR key, LPCWSTR name, DWORD type, const BYTE* data,
                                      DWORD size);
RARIVA_EXPORT DWORD DeletePrinterDataExW(HANDLE printer, LPCWSTR key, LPCWSTR name);
RARIVA_EXPORT BOOL EnumFormsW(HANDLE printer, DWORD level, BYTE* buffer, DWORD size, DWORD* needed,
                              DWORD* returned);
RARIVA_EXPORT BOOL EnumPortsW(LPCWSTR server, DWORD level, BYTE* buffer, DWORD size, DWORD* needed,
                              DWORD* returned);
RARIVA_EXPORT BOOL GetJobW(HANDLE printer, DWORD job_id, DWORD level, BYTE* buffer, DWORD size, DWORD* needed);
RARIVA_EXPORT BOOL EnumJobsW(HANDLE printer, DWORD first, DWORD count, DWORD level, BYTE* buffer, DWORD size,
                             DWORD* needed, DWORD* returned);
// Starts a job on the handle (level 1); its bytes go to a file of its own. 0 on failure.
RARIVA_EXPORT DWORD StartDocPrinterW(HANDLE printer, DWORD level, BYTE* doc_info);
RARIVA_EXPORT BOOL EndDocPrinter(HANDLE printer);
RARIVA_EXPORT BOOL WritePrinter(HANDLE printer, const void* buffer, DWORD size, DWORD* written);

// The calling thread's identity: a token names a user. RevertToPrinterSelf returns the
// client's token and makes the thread the spooler ("SYSTEM"); ImpersonatePrinterClient gives
// the thread that token back and releases it. SetThreadToken(null, token) impersonates,
// SetThreadToken(null, null) returns to the process identity. Only a null thread is supported.
RARIVA_EXPORT HANDLE RevertToPrinterSelf();
RARIVA_EXPORT BOOL ImpersonatePrinterClient(HANDLE token);
RARIVA_EXPORT BOOL SetThreadToken(HANDLE* thread, HANDLE token);
