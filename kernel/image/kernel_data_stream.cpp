// The image's kernel data: the marsh stream and the records of the
// subsystems whose globals must survive with the heap, in the fixed order
// of the image format (3018 bytes in all). One function per record serves
// both directions; the stream's mode decides.
//
// Invariants: each record moves exactly its bytes, so the stream's length
// is the same in both directions; a stream error leaves the collector
// globals untouched on reading (the record is installed only when the
// whole record was read).
#include <unistd.h>

#include <cstring>

#include "global_table.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/fasl/code_file.h"
#include "kernel/fasl/pure_library.h"
#include "kernel/image/image_format.h"
#include "kernel/startup/heaps.h"
#include "kernel/startup/host_entries.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/startup/zylmalloc.h"
#include "kernel/threads/thread_registry.h"

extern "C" {

// Moves kernel globals between memory and an image file through one buffered marsh_stream.
// marshall_c_data runs the record functions in sequence, and those defined here pass fixed byte
// counts to marsh, which fills or drains the buffer according to write_mode. No tags or lengths
// are stored between fields, so saving and loading must make the same calls with the same sizes.
// The first failure sets the stream's error and later marsh calls then do nothing, so the save
// checks it once at the end. calc_checksum stands apart and sums a descriptor's contents.
char bu_fname[260] = "files.bu";
uint64_t restart_topaddr = 0;
extern uint64_t load_real_args;
}

namespace {

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    // A short write just advances the loop; a return of zero counts as failure, since retrying it
    // might never end.
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// 105 words of 8 bytes make an 840-byte record; the index ranges in gc_word and the reserved slots
// end within it.
constexpr unsigned kGcWords = 105;

// Word i of the collector record and the global it stands for.
uint64_t* gc_word(unsigned i) {
  // Gives reserved indexes a valid address, so capture_gc_data can read through every result
  // without a null test.
  static uint64_t reserved_word = 0;
  switch (i) {
    // The casts here and at 42 and 98 move a whole 64-bit word, so those globals must stay eight
    // bytes wide.
    case 0: return reinterpret_cast<uint64_t*>(&setf_protect_bmap);
    case 1: return &setf_protect_bmap_size;
    case 2: return &GsOldAreas;
    case 3: return &GsLastOldArea;
    case 4: return &GsOldAreaCt;
    case 5: return &GsAgingArea;
    case 6: return &GsAgingAreaSize;
    case 7: return &GsOldPageArea;
    case 8: return &GsOldConsPage;
    case 9: return &GsOldSmallOtherArea;
    case 10: return &GsOldBigOtherArea;
    case 11: return &GsNewAllocationArea[0];
    case 12: return &GsNewAllocationArea[1];
    case 13: return &GsNewSemiSize;
    case 14: return &GsNewScavengeToArea;
    case 15: return &GsNewFence;
    case 16: return &GsNewFenceLV;
    case 17: return &GsNewTop;
    case 18: return &GsNewReserve;
    case 19: return &GsNewHidden;
    case 20: return &GsNewAllocationArea[kNewAreaConsFrontier];
    case 22: return &xxGsAllocConsPage;
    case 23: return &GsNewOther1;
    case 24: return &GsNewPagemap;
    case 25: return &GsMinFreeOldOther;
    case 26: return &GsMinFreeOldCode;
    case 27: return &GsMinFreeNewOther;
    case 28: return &GsMinFreeNewPageSpace;
    case 29: return &GsMinFreeNewPercent;
    case 30: return &GsExpFreeNewPercent;
    case 31: return &GsExpFreeOldPercent;
    case 32: return &GsNewExpansion;
    case 33: return &GsOldExpansion;
    case 34: return &GsConsTenuresWaiting;
    case 35: return &GsOtherTenuresWaiting;
    case 36: return &GsNewQuantum;
    case 37: return &GsCtlFlags;
    case 38: return &GsWeakChain;
    case 39: return &GsFinlzChain;
    case 41: return &GsCodeTree;
    case 42: return reinterpret_cast<uint64_t*>(&GsTenureLimit);
    case 43: return &GsGenSpread;
    case 44: return &GsCCPCons;
    case 45: return &GsCCPQueue;
    case 46: return &GsCCICons;
    case 47: return &GsCCOther;
    case 48: return &GsTenureCatchupConsArea;
    case 49: return &GsTenureCatchupConsPage;
    case 50: return &GsTenureCatchupConsItem;
    case 51: return &GSTCACons;
    case 52: return &GSTCPCons;
    case 53: return &GSTCICons;
    case 54: return &GsOldBitMapSize;
    case 56: return &GsPMVO;
    case 57: return &GsPMS;
    case 58: return &GsPMPfx;
    case 59: return &GsOldCodeArea;
    case 86: return &GsUT;
    case 87: return &GsOldAreaType;
    case 88: return &GsOpenOldAreaFence;
    case 89: return &GsRecentTenures;
    case 90: return &GsOldShrinkage;
    case 91: return &GsNewShrinkage;
    case 92: return &GsSVC_tail;
    case 93: return &GsSVC_head;
    case 94: return &GsCVC_tail;
    case 95: return &GsCVC_head;
    case 96: return &GsCVC_count;
    case 97: return &GsSVV_head;
    case 98: return reinterpret_cast<uint64_t*>(&Gslispstatic_count);
    case 99: return &Gslispstatic_min;
    case 100: return &Gslispstatic_max;
    default:
      // Words 60 to 85 map to elements 0 to 25, so i = 85 gives GsGenConsPage[25]; word 86 is
      // already GsUT.
      if (i >= 60 && i < 86) return &GsGenConsPage[i - 60];
      if (i >= 101 && i < 105) return &zyl_lispstatic_state[i - 101];
      reserved_word = 0;
      return &reserved_word;  // 21, 40, 55: reserved, written as zero
  }
}

}  // namespace

extern "C" {

void marsh(void* stream_in, void* data, uint64_t n) {
  auto* s = static_cast<marsh_stream*>(stream_in);
  auto* p = static_cast<uint8_t*>(data);
  for (uint64_t i = 0; i < n && !s->error; ++i) {
    if (s->write_mode) {
      // A full buffer is written only when another byte arrives, so the last bytes stay pending
      // until marshflush.
      if (s->used == sizeof s->buffer) {
        if (!write_all(s->fd, s->buffer, s->used)) s->error = 1;
        s->used = 0;
        if (s->error) return;
      }
      s->buffer[s->used++] = p[i];
    } else {
      // A zeroed stream has used equal to valid, so the first byte read triggers a fill. Fills
      // take as much as the buffer holds, so the descriptor may stand beyond the bytes consumed so
      // far.
      if (s->used == s->valid) {
        ssize_t r = ::read(s->fd, s->buffer, sizeof s->buffer);
        // End of file is an error too: a record cut short must not pass as read.
        if (r <= 0) {
          s->error = 1;
          return;
        }
        s->valid = uint32_t(r);
        s->used = 0;
      }
      p[i] = s->buffer[s->used++];
    }
  }
}

// Must follow the last record of a save; afterwards the descriptor stands right behind the data,
// where save_image_file takes its position for the name or splash data.
void marshflush(marsh_stream* s) {
  if (s->write_mode && !s->error && s->used > 0 && !write_all(s->fd, s->buffer, s->used))
    s->error = 1;
  s->used = 0;
}

void capture_gc_data(uint64_t* record) {
  for (unsigned i = 0; i < kGcWords; ++i) record[i] = *gc_word(i);
  record[21] = record[40] = record[55] = 0;
}

void restore_gc_data(const uint64_t* record) {
  // The loop must finish before the fixes below, which compare and derive from globals it has just
  // loaded.
  for (unsigned i = 0; i < kGcWords; ++i)
    if (i != 21 && i != 40 && i != 55) *gc_word(i) = record[i];
  // Each bitmap word beyond the first two accounts for 64 x 8192 bytes, or 512 KB: a size of 1026
  // gives 1024 x 512 KB = 512 MB.
  maxheapsize = (setf_protect_bmap_size - 2) * 64 * 8192;
  GsNewAreaEnd = record[12];
  // A tail outside the heap's range cannot be a heap cell, so it is pointed at this process's
  // GsSVC_head; an address saved from another process would be stale, and gca_v_marsh stores
  // through the tail.
  if (GsSVC_tail < GsOldAreas || GsSVC_tail > GsNewTop) GsSVC_tail = uint64_t(&GsSVC_head);
  if (GsCVC_count == 0) GsCVC_head = 0;
}

void gca_v_marsh(void* stream) {
  auto* s = static_cast<marsh_stream*>(stream);
  uint64_t record[kGcWords];
  if (s->write_mode) {
    // The saved code-vector chain ends where its tail points.
    if (GsSVC_tail) *reinterpret_cast<uint64_t*>(GsSVC_tail) = 0;
    // Captured after the store above: when the tail is the address of GsSVC_head, that store
    // clears the head, and word 93 must carry the zero.
    capture_gc_data(record);
    marsh(s, record, sizeof record);
  } else {
    // Read into a local first, whereas fasl_v_marsh and startup_v_marsh read straight into their
    // globals and can leave them partly filled on an error.
    marsh(s, record, sizeof record);
    if (!s->error) restore_gc_data(record);
  }
}

// Moves 114 bytes: fourteen 8-byte words and the 2-byte version, which leaves the next record
// unaligned; marsh copies bytewise, so that does no harm.
void fasl_v_marsh(void* s) {
  marsh(s, &zyl_pllh, 8);
  marsh(s, &zyl_pll, 8);
  marsh(s, &zyl_pllend, 8);
  marsh(s, xzyl_cvs, 16);
  marsh(s, &zyl_cvsh, 8);
  marsh(s, &zyl_cvsp, 8);
  marsh(s, &zyl_cvsend, 8);
  marsh(s, xzyl_str, 16);
  marsh(s, &zyl_strh, 8);
  marsh(s, &zyl_strp, 8);
  marsh(s, &zyl_strend, 8);
  marsh(s, &zyl_timestamp, 8);
  marsh(s, &zyl_pllversion, 2);
}

void jetcode_v_marsh(void* s) {
  marsh(s, jc_swapfile, sizeof jc_swapfile);
  marsh(s, &jc_tstamp, 8);
}


void startup_v_marsh(void* s) {
  marsh(s, bu_fname, sizeof bu_fname);
  marsh(s, &globreg, 8);
  marsh(s, &reborn, 8);
  marsh(s, &restart_topaddr, 8);
  marsh(s, &load_real_args, 8);
  marsh(s, pll_file, 260);
  marsh(s, pll_given_arg, sizeof pll_given_arg);
  // Changing GLOBS_SAVED_WORDS shifts every record after this one.
  marsh(s, globs, 8 * GLOBS_SAVED_WORDS);
}

void marshall_c_data(marsh_stream* s) {
  threads_v_marsh(s);
  fasl_v_marsh(s);
  malloc_v_marsh(s);
  startup_v_marsh(s);
  jetcode_v_marsh(s);
  marsh(s, &nilval, 8);
  marsh(s, &tval, 8);
  gca_v_marsh(s);
  marshflush(s);
}

}  // extern "C"

// Sums from the descriptor's current position to the end of file, wrapping modulo 2^64; a read
// error returns all ones.
uint64_t image::calc_checksum(int fd) {
  static_assert(8192 % 8 == 0);
  uint8_t block[8192];
  uint64_t sum = 0;
  for (;;) {
    ssize_t r = ::read(fd, block, sizeof block);
    if (r < 0) return ~uint64_t{0};
    if (r == 0) return sum;
    // Only whole words count: a read of 20 bytes adds two words and leaves out the last 4 bytes.
    for (ssize_t i = 0; i + 8 <= r; i += 8) {
      uint64_t w;
      std::memcpy(&w, block + i, 8);
      sum += w;
    }
  }
}
