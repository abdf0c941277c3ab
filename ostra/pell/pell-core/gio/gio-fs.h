// Operations on named files: remove, rename (move), copy, folder test and size. Names are
// Windows-form (UTF-8) and reach the host through gio_host_name. Each answers a GIO code:
// the errno rule, 1001 for a failed rename, 13 for a refusal to replace or to copy a file
// onto itself.
#pragma once

#include <cstdint>

constexpr uint32_t kGioPathRoom = 1024;  // bytes of a joined path with its terminator

int32_t GIO_remove(const char* path);
// Moves `source` to `destination`: a folder keeps the source's file name, null means the
// current folder. With overwrite 0 nothing is ever replaced, not even a file that appears
// during the call (13).
int32_t GIO_rename(const char* source, const char* destination, uint8_t overwrite);
// As GIO_rename, copying. A copy onto the source itself (by any name) answers 13 and
// leaves it unchanged; a copy that fails leaves no target behind.
int32_t GIO_copy(const char* source, const char* destination, uint8_t overwrite);
// *is_directory 1 for a folder. 22 for a missing, empty or too long (>= 1024 bytes) path;
// 2 for a missing name or path, 13 for refused access, else 1002.
int32_t GIO_is_directory(const char* path, uint8_t* is_directory);
int32_t GIO_file_size(const char* path, uint64_t* size);

// `folder` (or nothing) followed by the file part of `name`, into out[kGioPathRoom]: a
// backslash is added unless the folder ends in one or in '/'. 38 when it would not fit;
// 22 when the file part is empty, "." or "..".
int32_t gio_path_join(const char* name, const char* folder, char* out);
// Copies the bytes of `source` into `target` (replaced); 0 or the errno rule's code.
int32_t gio_file_copy_data(const char* source, const char* target);

int32_t GIO_eof_value();   // -1
int32_t GIO_block_size();  // 512
