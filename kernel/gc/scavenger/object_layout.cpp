// Object sizes and reference words (object_layout.h).
#include "kernel/gc/scavenger/object_layout.h"

#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "type_table.h"

using namespace lisp;

extern "C" {

// The size counts 16-byte units. An invalid type code is an error during a collection; otherwise
// it yields 0, on which mapscan_lifo_other_return_size returns without visiting the object.
uint64_t ausize_other(const uint64_t* header) {
  uint8_t type = header_type(header[0]);
  if (!valid_type_code_p(type)) {
    if (InScavenge != 0 || GsInGlobalGc != 0) gserror1(uint64_t(header) + 0x12);
    return 0;
  }
  return object_size_units_at(header);
}

void scan_function_words(uint64_t* header, gs_slot_proc each, gs_slot_proc code) {
  // A header field of 3 makes word 11 the last: words 3 and 5 to 11 go to `each`, while word 4
  // goes to `code` instead.
  uint64_t last = uint64_t(header_field16(header[0])) + 8;
  each(&header[3]);
  for (uint64_t k = 5; k <= last; ++k) each(&header[k]);
  code(&header[4]);
}

uint64_t scan_other_item(uint64_t* header, gs_group_proc group, gs_function_proc function,
                         gs_slot_proc slot) {
  uint64_t h = header[0];
  uint8_t type = header_type(h);
  const type_info& ti = type_info_of(type);
  if (ti.form == object_form::invalid) gserror1(uint64_t(header) + 0x12);
  uint64_t size = object_size_units_at(header);
  switch (ti.refs) {
    case ref_rule::none: break;
    case ref_rule::symbol:
      slot(&header[1]);
      // `group` takes the address one word before its first reference, so this covers words 3 to 7
      // and leaves out word 2.
      group(&header[2], 5);
      break;
    case ref_rule::function: function(header); break;
    case ref_rule::sysvector:
      if (header[1] != make_fixnum(1)) gserror2(uint64_t(header) + 0x12, 0);
      // With 24 in word 2 the count is 3, covering words 4 to 6; an empty vector makes no call.
      if (header[2] >> 3) group(&header[3], header[2] >> 3);
      break;
    default: {
      reference_words r = reference_words_of(header);
      if (r.count != 0) group(&header[r.first - 1], r.count);
      break;
    }
  }
  return size;
}
}
