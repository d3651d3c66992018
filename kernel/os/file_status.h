// Path operations of the file layer: existence, status, delete, rename,
// permissions, times. Each sets the calling thread's runtime error word.
#pragma once
#include <cstdint>

extern "C" {
// 1 when the path exists, else 0; never an error number.
int64_t cl_existsp(const char* path);
// Fill the 14-word status record; 1, or 0 with the error word set.
int64_t cl_stat(const char* path, uint64_t* record);
int64_t cl_fnstat(int pseudofd, uint64_t* record);
// 0, or -1 with the error word set.
int64_t cl_delete(const char* path);
int64_t cl_rename(const char* from, const char* to);
int64_t cl_chmod(const char* path, int mode);
// 0, or -1 (the error word cleared: no error is reported).
int64_t cl_set_time_from_file(const char* from, const char* to);
// Rename that replaces `to`; 0 without moving anything when both name one file.
int clren(const char* from, const char* to);
}

// Seconds between 1970 and the system's clock origin, 2032-01-01.
inline constexpr int64_t kClockOriginSeconds = 1956528000;
