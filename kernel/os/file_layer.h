// The file layer's descriptor calls: open, create, read, write, seek, close
// and the readiness test. Reads, writes, closes and readiness tests go
// through the launcher's entries in the redirection record.
#pragma once
#include <cstdint>

#include "lisp_object.h"

extern "C" {
// path: NUL-terminated; input, output: Lisp values (nil or not); flags: a
// fixnum of open flags (2 text, 4 truncate, 8 file handle, 0x10 append, 0x20
// inheritable). The pseudofd as a fixnum, or a negative fixnum with the
// thread's runtime error word set (fixnum -1 with 0 when the table is full).
int64_t cl_open(const char* path, lisp_obj input, lisp_obj output, lisp_obj flags);
// Creates or truncates a file for writing; flags a plain integer.
int64_t cl_create_x(const char* path, int64_t flags);
// buffer: a Lisp vector of bytes or characters. The count read (0 at end of
// file), or -(error) - 10 with the error in the runtime error word; a range
// outside the vector's data is error 22.
int64_t cl_read(int pseudofd, lisp_obj buffer, int64_t start, int64_t count);
// As cl_read; error 108 is reported as 32. Before setup_redir writes nothing
// and returns count.
int64_t cl_write(int pseudofd, lisp_obj buffer, int64_t start, int64_t count);
// The new position of a runtime descriptor, or -1 with the error word set.
int64_t cl_seek(int pseudofd, int64_t offset, int origin);
// The close entry's error in the error word (0 on success);
// 0, or -1 on failure (the filesys entry answers t either way).
int64_t cl_close(int pseudofd);
// Non-zero when ready or in error (read direction, no waiting).
int64_t cl_no_hang(int pseudofd);
}

// Data bytes of a Lisp byte or character vector: its first byte and count;
// false for anything else.
bool lisp_vector_bytes(lisp_obj vector, char** data, uint64_t* bytes);
