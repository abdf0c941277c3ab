// Whether a device mode handed to the driver can be used; the driver's default device mode;
// the saved and stored device modes in printer data; folding an application's public fields
// into a driver device mode; carrying settings over from another driver version. Every
// function that changes a device mode ends with RefreshDevmodeChecksum, and a failure leaves
// the caller's buffers as they were (a failed merge leaves the default device mode).
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/settings/capability_client.h"
#include "driver/settings/devmode.h"
#include "driver/settings/printer_context.h"

constexpr uint32_t kPreviewPlacementWord = 9;    // of pv_PlacementWords: the preview resolution
constexpr uint32_t kNupScalePlacementWord = 10;  // of pv_PlacementWords: the N-up cell scale
constexpr uint32_t kMaxDevmodeResolution = 9600;  // dpi a device mode may carry

constexpr uint16_t kSavedDevmodeValueId = 409;
constexpr uint16_t kStoredDefaultValueId = 408;

// Modes of ValidateDriverDevmode.
constexpr uint32_t kValidateLenient = 1;  // copies and collate may differ from the public copy
constexpr uint32_t kValidateStored = 2;

// Results of ValidateDriverDevmode.
constexpr int kDevmodeValid = 0;
constexpr int kDevmodeInvalid = 1;

// Results and modes of DevmodeConvert (DrvConvertDevMode conventions).
constexpr uint32_t kConvertDevmode = 1;
constexpr uint32_t kConvertOldDevmode = 2;
constexpr uint32_t kConvertDriverDefaultSize = 4;

// True when a device mode of size bytes holds its public header and the public and private
// parts it declares (dmSize + dmDriverExtra <= size). Nothing past size is read.
bool IsDevmodeWithinSize(const DEVMODEW* dm, size_t size);

// 1 when invalid, 0 when the device mode can be used unchanged. Besides the header, public
// copy, processor, print-helper and checksum tests, a valid mode has sound geometry: non-zero
// resolutions and zoom, placement inside the paper.
int ValidateDriverDevmode(PrinterContext* context, uint32_t mode, const DEVMODEW* dm);

// True when the geometry words of the private part can be rendered: resolutions and scale
// non-zero and bounded, printable areas inside their papers, borderless reaches smaller than
// the printable size.
bool IsDevmodeGeometrySound(const DevmodePrivate* priv);

// Printer data value 408 as a new device mode, when exactly 5144 bytes and valid; else null.
DriverDevmode* ReadStoredDevmode(PrinterContext* context, CapabilityDatabase* db, uint16_t value_id);
// Printer data value 409 (the saved device mode); validated and repaired when the data file
// has the root-item-297 file or root item 302; null when absent or not repairable. The
// repair opens the printer for administration only and overwrites the value with the
// repaired mode; an unrepairable value is left in place.
DriverDevmode* ReadSavedDevmode(PrinterContext* context, CapabilityDatabase* db);
// Whether a saved or stored mode read from printer data may become the printer's default:
// a driver mode, sealed, with sound geometry, that resolves against the model. True with dm
// resolved; false leaves dm as it was, for the caller to drop.
bool AcceptStoredDevmode(PrinterContext* context, DriverDevmode* dm);
// True when value 409 is gone (deleted or absent).
bool DeleteSavedDevmode(PrinterContext* context);
// Writes a driver device mode as value 409.
bool SaveDevmode(PrinterContext* context, CapabilityDatabase* db, const DriverDevmode* dm);

// Builds the driver's default device mode into target (5144 bytes). False, target zeroed,
// on failure.
bool BuildDefaultDevmode(PrinterContext* context, DriverDevmode* target, uint32_t variant);
// The cached default copied into target, or a built one.
bool LoadDefaultDevmode(PrinterContext* context, CapabilityDatabase* db, DriverDevmode* target, uint32_t variant);
// LoadDefaultDevmode, then the printer's own PRINTER_INFO_2 device mode merged in.
bool GetDefaultDevmodeWithPrinterFields(PrinterContext* context, uint32_t size, DriverDevmode* target);
// A new 5144-byte device mode: the printer's default with the caller's public fields (and a
// compatible private part) merged in; null on failure. source of source_size bytes or null.
DriverDevmode* GetPrinterDefaultDevmode(PrinterContext* context, const DEVMODEW* source, size_t source_size);

// Folds the source's public fields (by its dmSize) and, when compatible, its private part
// into the target. On failure the target holds the default device mode. Only the source's
// declared parts are read; source_size bounds them.
void MergePublicDevmodeFields(PrinterContext* context, DriverDevmode* target, const DEVMODEW* source,
                              size_t source_size);

// Constrained lists, settings resolution and derived public fields and geometry over the
// device mode; on success the checksum is refreshed. On failure the device mode is unchanged.
bool ResolveDevmodeSettings(PrinterContext* context, uint32_t word_count, DriverDevmode* dm);
// The first two of those steps on a private part alone.
bool ResolvePrivatePart(PrinterContext* context, DevmodePrivate* priv, PrivateSettings* settings,
                        uint32_t word_count);

// Whether the source's private part can be carried into the target's (sizes, offsets and
// counts inside the parts, 64-bit arithmetic; same version families; signature).
bool IsPrivatePartCompatible(const DEVMODEW* source, const DEVMODEW* target);
// Carries the source's private part into the target driver device mode. The source is
// never written.
bool ConvertPrivatePart(PrinterContext* context, const DEVMODEW* source, DriverDevmode* target);

// DrvConvertDevMode: mode 4 size query, 1 convert, 2 convert an old device mode. Failures
// set the last error (87, 122) and *error when given; with 122 *size is the size needed.
int DevmodeConvert(PrinterContext* context, const DEVMODEW* input, DEVMODEW* output, uint32_t* size, uint32_t mode,
                   uint32_t* error);
// Copies the public fields (by the smaller dmSize) into the output's own layout (its sizes
// and driver version kept, the dmSpecVersion of its public size) and, when the
// private parts are compatible, converts the private part; bytes of the output, or 0 / -1
// on failure (the output then unchanged). A driver output is resealed.
int CopyDevmodeFields(PrinterContext* context, const DEVMODEW* input, DEVMODEW* output, uint32_t* out_size);

// The device record's road: a resolved private copy of the caller's driver device mode when
// it passes the lenient validation, else the printer's default with its public fields merged
// in. A new 5144-byte block, or null.
DriverDevmode* PrepareDevmodeForPrinting(PrinterContext* context, const DEVMODEW* source, size_t source_size);
