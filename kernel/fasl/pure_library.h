// The pure library: a read-only file of strings and code vectors in heap
// format, mapped read+execute so that many worlds share one page-cache copy,
// and the lookups the fasl loader and Lisp code make in it.
//
// Invariants:
// - Nothing of a pll is adopted before pll_check has accepted the whole
//   layout (magic, every offset and length inside the file, each table
//   ending in an entry whose offset is 0).
// - A lookup never reads outside the section that holds its table: entries
//   past the table, objects past the pool's end and candidates of another
//   length are refused before any byte of them is compared.
// - Without a pll (or a section) the tables are the empty built-in ones, so
//   every lookup answers nil.
#pragma once
#include <cstddef>
#include <cstdint>

#include "lisp_object.h"

struct pll_header {
  uint16_t magic;
  uint16_t version;
  uint32_t unused1;
  uint64_t timestamp;
  uint32_t unused2;
  uint32_t cv_table;
  uint64_t cv_pool;
  uint64_t cv_length;   // from the table
  uint64_t str_table;   // 0: no string section
  uint64_t str_pool;
  uint64_t str_length;  // from the table
};
static_assert(sizeof(pll_header) == 0x40);
static_assert(offsetof(pll_header, cv_table) == 0x14);
static_assert(offsetof(pll_header, cv_pool) == 0x18);
static_assert(offsetof(pll_header, str_table) == 0x28);
static_assert(offsetof(pll_header, str_length) == 0x38);

struct pure_hash_entry {
  uint64_t offset;  // of the object's header from the table's start; 0 ends the table
  int64_t key;
};
static_assert(sizeof(pure_hash_entry) == 16);

inline constexpr uint16_t kPllMagic = 0x1FD;

// The state a code-vector lookup leaves for its caller.
struct pure_cv_state {
  uint64_t remaining;  // bytes of the object's image not yet read
  uint64_t chunk;      // bytes now in the buffer
  uint64_t matched;    // bytes proven equal to the matched object's
  uint64_t matched_object;  // its header address, or 0
};

class fasl_source;

extern "C" {
extern uint64_t zyl_pllh, zyl_pll, zyl_pllend;
extern uint64_t xzyl_cvs[2], zyl_cvsh, zyl_cvsp, zyl_cvsend;
extern uint64_t xzyl_str[2], zyl_strh, zyl_strp, zyl_strend;
extern uint64_t zyl_timestamp;
extern uint16_t zyl_pllversion;
extern uint32_t string_cache_hits, fasl_cache_hits;
extern char pll_file[260];
extern char pll_given_arg[260];

// Whether size bytes at base hold a pll that may be adopted; never reads
// outside them.
bool pll_check(const uint8_t* base, uint64_t size);
void pllinit(void);
void pllinit_text(void);
void pll_hdr_init(void);
void faslinit(void);
void map_pll_from_addr(uint64_t base);
int64_t map_pll_file(uint64_t lisp_heap_start);
uint64_t preferred_pll_addr(uint64_t lisp_heap_start, uint64_t size);
void unmap_pll_file(void);
void reborn_find_pll_file(int trace);

const pure_hash_entry* bsearch_pure_hash(const pure_hash_entry* table, const pure_hash_entry* end,
                                         int64_t key);
// nil's stand-in here is 0: the callers compare with 0 and nil alike.
lisp_obj find_cached_string(const uint16_t* characters, uint64_t count);
lisp_obj find_cached_codevec(lisp_obj code_vector);
}

// The code-vector lookup. Without a stream the buffer holds the whole image
// (header words included) and buffer_size covers it; with one the buffer
// (at least 16 + 1 bytes) is filled chunk by chunk from the stream. Answers
// the pure reference or 0; on a miss (or a read failure, state.remaining is
// then left unchanged) the state says what was consumed.
lisp_obj get_cached_code_vector(uint8_t* buffer, pure_cv_state& state, uint64_t buffer_size,
                                int64_t key, fasl_source* stream, bool unlinked, bool* read_failed);

// Whether the pure space holds the address.
inline bool pure_address(uint64_t a) { return zyl_pll != 0 && a - 16 > zyl_pll && a - 16 < zyl_pllend; }

extern "C" {
void close_str_file(void);
void open_str_file(const char* path, int also_cell);
// Appends one record; answers the byte total of the records.
uint64_t write_str_file_units(const uint16_t* characters, uint64_t count, int upcase);
}
inline bool pll_has_code() { return zyl_pll != 0 && zyl_cvsh != uint64_t(xzyl_cvs); }
extern "C" void relocate_pll_references(uint64_t old_start, uint64_t old_end, int64_t distance);
