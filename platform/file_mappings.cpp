// File mappings: files as handles, mapping objects and their views.
//
// Invariants:
// - A view follows the access asked for: a write view (FILE_MAP_WRITE
//   without FILE_MAP_COPY, of a read-write mapping) is MAP_SHARED, so its
//   writes reach the file and every other shared view; every other view is
//   MAP_PRIVATE, and writes through a copy view (FILE_MAP_COPY, as images
//   use) are copy-on-write and never reach the file.
// - A mapping keeps its own duplicate of the file descriptor; a memory-only
//   mapping (INVALID_HANDLE_VALUE) gets an anonymous memfd of its size.
// - A named mapping claims its name in the host's shared-memory namespace:
//   a file readable by the owner only, held under an exclusive lock for the
//   mapping's life and removed when the mapping object is destroyed. A name
//   whose file is locked (a live mapping of this or another process) or
//   belongs to another user is refused; a file left behind by a process that
//   died holds no lock and is taken over. A named page-file mapping
//   (INVALID_HANDLE_VALUE) keeps its bytes in its anonymous memfd and
//   records in the claimed name where that lies, so OpenFileMappingA of the
//   name, in this or another process of the same user, reaches the same
//   bytes, and the bytes go with the last handle or view of any process,
//   even when the owner dies without closing; a named file mapping shares
//   only its name.
// - OpenFileMappingA opens only a name a live mapping holds (its lock is
//   taken), owned by this user and readable by the owner only.
// - Views are recorded in the memory table (memory_regions.h), so
//   VirtualQuery reports them as MEM_MAPPED and UnmapViewOfFile finds them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/memory_regions.h"
#include "platform/win32_threads.h"

namespace {

using namespace platform_memory;

struct FileObject {
  int fd;
};

struct MappingObject {
  int fd;
  uint64_t size;       // bytes the mapping covers
  DWORD protect;       // PAGE_* it was created with
  std::string shm_name;  // claimed name, or empty
  int claim_fd = -1;     // holds the lock on the claimed name
};

void close_file(void* payload) {
  auto* f = static_cast<FileObject*>(payload);
  close(f->fd);
  delete f;
}

void close_mapping(void* payload) {
  auto* m = static_cast<MappingObject*>(payload);
  close(m->fd);
  if (!m->shm_name.empty()) shm_unlink(m->shm_name.c_str());
  if (m->claim_fd >= 0) close(m->claim_fd);  // releases the lock after the name is gone
  delete m;
}

// Names may hold characters (backslashes, "Global\") that the shared-memory
// namespace does not take: keep letters and digits, hex-escape the rest.
std::string shm_name_for(const char* name) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "/zyl-map-";
  for (const char* p = name; *p != 0; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '_';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Claims a name: returns the locked descriptor (read-write when data is
// set, as the page-file store's own bytes), or -1 with the last error set.
int claim_name(const std::string& shm, bool data) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = shm_open(shm.c_str(), (data ? O_RDWR : O_RDONLY) | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                      S_IRUSR | S_IWUSR);
    if (fd < 0) {
      platform_fail(errno == EACCES ? ERROR_ACCESS_DENIED : platform_win32_error_from_errno(errno));
      return -1;
    }
    struct stat held, named;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      platform_fail(ERROR_ALREADY_EXISTS);
      return -1;
    }
    if (fstat(fd, &held) != 0 || held.st_uid != geteuid() || (held.st_mode & 077) != 0) {
      close(fd);
      platform_fail(ERROR_ACCESS_DENIED);
      return -1;
    }
    // The previous owner may have removed the name between our open and our
    // lock: the lock counts only when the name still leads to this file.
    if (stat(("/dev/shm" + shm).c_str(), &named) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev)
      return fd;
    close(fd);
  }
  platform_fail(ERROR_ALREADY_EXISTS);
  return -1;
}

// Whether the view access fits the mapping's protection.
bool access_allowed(DWORD mapping_protect, DWORD access) {
  bool writable = mapping_protect == PAGE_READWRITE || mapping_protect == PAGE_WRITECOPY ||
                  mapping_protect == PAGE_EXECUTE_READWRITE || mapping_protect == PAGE_EXECUTE_WRITECOPY;
  bool executable = mapping_protect >= PAGE_EXECUTE_READ;
  if ((access & FILE_MAP_WRITE) && !writable) return false;
  if ((access & FILE_MAP_COPY) && !(writable || mapping_protect == PAGE_READONLY)) return false;
  if ((access & FILE_MAP_EXECUTE) && !executable) return false;
  return true;
}

// A write view of a read-write mapping: shared with the file.
bool shared_view(DWORD mapping_protect, DWORD access) {
  return (access & FILE_MAP_WRITE) && !(access & FILE_MAP_COPY) &&
         (mapping_protect == PAGE_READWRITE || mapping_protect == PAGE_EXECUTE_READWRITE);
}

DWORD view_protect(DWORD access, bool shared) {
  bool write = access & (FILE_MAP_WRITE | FILE_MAP_COPY);
  if (shared) return (access & FILE_MAP_EXECUTE) ? PAGE_EXECUTE_READWRITE : PAGE_READWRITE;
  if (access & FILE_MAP_EXECUTE) return write ? PAGE_EXECUTE_WRITECOPY : PAGE_EXECUTE_READ;
  return write ? PAGE_WRITECOPY : PAGE_READONLY;
}

// A named page-file store keeps its bytes in the owner's anonymous memfd,
// which the host frees with the last descriptor and view; the claimed name
// holds only where to find it: "zyl-store <pid> <fd> <inode> <size>".
bool publish_store(int claim, int data, uint64_t size) {
  struct stat st;
  if (fstat(data, &st) != 0) return false;
  std::string text = "zyl-store " + std::to_string(getpid()) + " " + std::to_string(data) + " " +
                     std::to_string(st.st_ino) + " " + std::to_string(size) + "\n";
  if (ftruncate(claim, 0) != 0) return false;
  return pwrite(claim, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

// The store's bytes named by a claim file, opened anew; -1 when the claim
// names none (a named file mapping, a record that no longer fits its owner).
int open_store(int claim, bool write, uint64_t* size) {
  char text[128] = {};
  ssize_t n = pread(claim, text, sizeof text - 1, 0);
  long long pid = 0, fd = 0;
  unsigned long long ino = 0, bytes = 0;
  if (n <= 0 || std::sscanf(text, "zyl-store %lld %lld %llu %llu", &pid, &fd, &ino, &bytes) != 4 || bytes == 0)
    return -1;
  std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  int data = open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (data < 0) return -1;
  struct stat st;
  if (fstat(data, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 0 || st.st_ino != ino ||
      st.st_uid != geteuid() || static_cast<uint64_t>(st.st_size) != bytes) {
    close(data);
    return -1;
  }
  *size = bytes;
  return data;
}

}  // namespace

ZYL_PLATFORM_API HANDLE platform_file_handle(int fd) {
  if (fd < 0) {
    platform_fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto* f = new FileObject{fd};
  HANDLE h = platform_object_create(f, close_file);
  if (h == nullptr) delete f;
  return h;
}

ZYL_PLATFORM_API int platform_file_descriptor(HANDLE file) {
  auto* f = static_cast<FileObject*>(platform_object_payload(file, close_file));
  return f != nullptr ? f->fd : -1;
}

ZYL_PLATFORM_API HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD size_high,
                                           DWORD size_low, LPCSTR name) {
  DWORD base_protect = protect & 0xff;  // SEC_* flags above are accepted and ignored
  if (prot_from_page(base_protect) < 0 || base_protect == PAGE_NOACCESS) {
    platform_fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uint64_t size = (uint64_t{size_high} << 32) | size_low;
  int fd;
  if (file == INVALID_HANDLE_VALUE) {
    if (size == 0) {
      platform_fail(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    fd = memfd_create("zyl-mapping", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      platform_fail_errno(errno);
      if (fd >= 0) close(fd);
      return nullptr;
    }
  } else {
    int src = platform_file_descriptor(file);
    if (src < 0) return nullptr;
    struct stat st;
    if (fstat(src, &st) != 0) {
      platform_fail_errno(errno);
      return nullptr;
    }
    if (size == 0) size = static_cast<uint64_t>(st.st_size);
    if (size == 0) {
      platform_fail(ERROR_FILE_INVALID);
      return nullptr;
    }
    if (size > static_cast<uint64_t>(st.st_size)) {
      // A writable mapping grows the file to its size, as the host does; a
      // read-only one cannot.
      bool writable = base_protect == PAGE_READWRITE || base_protect == PAGE_EXECUTE_READWRITE;
      if (!writable || ftruncate(src, static_cast<off_t>(size)) != 0) {
        platform_fail(ERROR_ACCESS_DENIED);
        return nullptr;
      }
    }
    fd = fcntl(src, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      platform_fail_errno(errno);
      return nullptr;
    }
  }
  auto* m = new MappingObject{fd, size, base_protect, {}};
  if (name != nullptr && name[0] != 0) {
    std::string shm = shm_name_for(name);
    bool page_file = file == INVALID_HANDLE_VALUE;
    int claim = claim_name(shm, page_file);
    if (claim < 0) {
      DWORD err = GetLastError();
      close_mapping(m);
      SetLastError(err);
      return nullptr;
    }
    m->claim_fd = claim;
    m->shm_name = shm;
    if (page_file && !publish_store(claim, m->fd, size)) {
      DWORD err = platform_win32_error_from_errno(errno);
      close_mapping(m);
      SetLastError(err);
      return nullptr;
    }
  }
  HANDLE h = platform_object_create(m, close_mapping);
  if (h == nullptr) {
    close_mapping(m);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return h;
}

ZYL_PLATFORM_API HANDLE OpenFileMappingA(DWORD access, BOOL, LPCSTR name) {
  if (name == nullptr || name[0] == 0) {
    platform_fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (access == FILE_MAP_ALL_ACCESS) access = FILE_MAP_READ | FILE_MAP_WRITE;
  bool write = access & FILE_MAP_WRITE;
  std::string shm = shm_name_for(name);
  int fd = shm_open(shm.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    platform_fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND
                                  : errno == EACCES ? ERROR_ACCESS_DENIED : platform_win32_error_from_errno(errno));
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    platform_fail(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Only a live mapping holds the lock: a name left by a process that died
  // is not a mapping.
  uint64_t size = 0;
  int data = flock(fd, LOCK_SH | LOCK_NB) == 0 ? -1 : open_store(fd, write, &size);
  close(fd);
  if (data < 0) {
    platform_fail(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  DWORD protect = write ? ((access & FILE_MAP_EXECUTE) ? PAGE_EXECUTE_READWRITE : PAGE_READWRITE)
                        : ((access & FILE_MAP_EXECUTE) ? PAGE_EXECUTE_READ : PAGE_READONLY);
  auto* m = new MappingObject{data, size, protect, {}};
  HANDLE h = platform_object_create(m, close_mapping);
  if (h == nullptr) close_mapping(m);
  return h;
}

ZYL_PLATFORM_API uint64_t platform_mapping_size(HANDLE mapping) {
  auto* m = static_cast<MappingObject*>(platform_object_payload(mapping, close_mapping));
  return m != nullptr ? m->size : 0;
}

namespace {

// A view of m; over the placeholder at base when replace is set.
LPVOID map_view(MappingObject* m, DWORD access, uint64_t offset, SIZE_T size, uintptr_t b, bool replace) {
  if (offset % kGranularity != 0 || b % kGranularity != 0 || offset >= m->size) {
    platform_fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (access == FILE_MAP_ALL_ACCESS) access = FILE_MAP_READ | FILE_MAP_WRITE;
  if (!access_allowed(m->protect, access)) {
    platform_fail(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (size == 0) size = m->size - offset;
  if (size > m->size - offset) {
    platform_fail(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  bool shared = shared_view(m->protect, access);
  DWORD protect = view_protect(access, shared);
  int flags = shared ? MAP_SHARED : MAP_PRIVATE;
  void* p;
  if (replace) {
    if (b == 0 || !take_placeholder(b, size)) return nullptr;
    // MAP_FIXED replaces the held range at once: it is never free between.
    p = mmap(reinterpret_cast<void*>(b), size, prot_from_page(protect), flags | MAP_FIXED, m->fd,
             static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
      int err = errno;
      restore_placeholder(b, size);
      platform_fail_errno(err);
      return nullptr;
    }
  } else {
    p = map_at(b, size, prot_from_page(protect), flags, m->fd, static_cast<off_t>(offset));
    if (p == nullptr) return nullptr;
  }
  add_view(reinterpret_cast<uintptr_t>(p), size, protect);
  return p;
}

}  // namespace

ZYL_PLATFORM_API LPVOID MapViewOfFileEx(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                                        SIZE_T size, LPVOID base) {
  auto* m = static_cast<MappingObject*>(platform_object_payload(mapping, close_mapping));
  if (m == nullptr) return nullptr;
  return map_view(m, access, (uint64_t{offset_high} << 32) | offset_low, size, reinterpret_cast<uintptr_t>(base),
                  false);
}

ZYL_PLATFORM_API LPVOID MapViewOfFile3(HANDLE mapping, HANDLE, LPVOID base, uint64_t offset, SIZE_T size,
                                       DWORD type, DWORD protect, void*, DWORD) {
  auto* m = static_cast<MappingObject*>(platform_object_payload(mapping, close_mapping));
  if (m == nullptr) return nullptr;
  DWORD access;
  switch (protect) {
    case PAGE_READONLY: access = FILE_MAP_READ; break;
    case PAGE_READWRITE: access = FILE_MAP_WRITE; break;
    case PAGE_WRITECOPY: access = FILE_MAP_COPY; break;
    case PAGE_EXECUTE_READ: access = FILE_MAP_READ | FILE_MAP_EXECUTE; break;
    case PAGE_EXECUTE_READWRITE: access = FILE_MAP_WRITE | FILE_MAP_EXECUTE; break;
    case PAGE_EXECUTE_WRITECOPY: access = FILE_MAP_COPY | FILE_MAP_EXECUTE; break;
    default: platform_fail(ERROR_INVALID_PARAMETER); return nullptr;
  }
  if (type != 0 && type != MEM_REPLACE_PLACEHOLDER) {
    platform_fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return map_view(m, access, offset, size, reinterpret_cast<uintptr_t>(base), type == MEM_REPLACE_PLACEHOLDER);
}

ZYL_PLATFORM_API LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                                      SIZE_T size) {
  return MapViewOfFileEx(mapping, access, offset_high, offset_low, size, nullptr);
}

ZYL_PLATFORM_API BOOL UnmapViewOfFile(LPCVOID base) {
  if (remove_view(reinterpret_cast<uintptr_t>(base)) == 0) return platform_fail(ERROR_INVALID_ADDRESS);
  return TRUE;
}

ZYL_PLATFORM_API BOOL FlushViewOfFile(LPCVOID base, SIZE_T bytes) {
  uintptr_t b = reinterpret_cast<uintptr_t>(base);
  size_t size = view_size(b);
  if (size == 0) return platform_fail(ERROR_INVALID_ADDRESS);
  if (bytes != 0 && bytes < size) size = bytes;
  if (msync(reinterpret_cast<void*>(b), size, MS_SYNC) != 0) return platform_fail_errno(errno);
  return TRUE;
}
