// ff_funcall, ff_apply and foreign_address_to_mi: Lisp values converted to
// machine values by declared type and by representation, placed by System V
// rules, the call made by the one executor (foreign_call.S), the result
// converted back.
//
// Invariants:
// - Placement: integers in rdi..r9 then stack words, floats in xmm0-7 then
//   stack words (separate counters; singles in the low 32 bits), stack words
//   in argument order; al carries the xmm count.
// - Structures up to 16 bytes go in registers, eightbyte by eightbyte, when
//   enough registers of each class are free, else wholly to the stack;
//   larger ones wholly to the stack. An eightbyte is INTEGER unless the
//   structure's type list names it a float one (third element of the type
//   list: one class symbol per eightbyte). Results up to 16 bytes come back
//   in rax:rdx / xmm0:xmm1 by the same classes; larger ones by a hidden
//   pointer in rdi.
// - Every Lisp word this body must keep across a converter, an allocation or
//   the call itself lives in a rooted word: the arguments in the caller's
//   home words (replaced in place by pass 1), the result spec and the
//   receiving object in root words. Raw data addresses are formed only after
//   the last allocation before the call.
// - No C++ object with a destructor lives across a call into Lisp: the
//   placement area is a fixed array in this frame.
#include <cstdint>
#include <cstring>

#include "foreign_plan.h"
#include "global_table.h"
#include "kernel/alloc/object_alloc.h"
#include "kernel/calls/native_entry.h"
#include "runtime_entry.h"
#include "type_table.h"
#include "kernel/calls/foreign_values.h"

using namespace lisp;
using namespace foreign_values;

namespace {

// Global cells below nil naming the types of argument and result specs.
enum spec_cell : unsigned {
  kRawWord = 0x679,
  kRawWord2 = 0x621,
  kRawWord3 = 0x29,
  kBoolean = 0x7c1,
  kInteger1 = 0x531,
  kInteger2 = 0x539,  // also unsigned 64-bit as a result type
  kInteger3 = 0xc01,
  kStructure = 0x381,
  kStructure2 = 0xa39,
  kByReference = 0x8c9,
  kFloatType = 0x8b1,
  kSingle = 0x279,
  kSingleFromDouble = 0x8b9,
  kDouble = 0x4d1,
  kIntegerCategory = 0x721,
  kUnsigned64a = 0x891,
  kUnsigned64b = 0x899,
  kUnsigned64c = 0xac1,
  kSigned16 = 0x881,
  kSigned32 = 0x871,
  kUnsigned16 = 0x8a1,
  kUnsigned8a = 0x889,
  kUnsigned8b = 0x8a9,
  kCharacter = 0x639,
  kVoid1 = 0x651,
  kVoid2 = 0x7d1,
  kKeyConvert = 0x629,
  kKeyType = 0x509,
  kKeyBefore = 0x461,
  kHookPredicate = 0x649,
  kHookConverter = 0x901,
  kStructAllocator = 0x249,
  kStructAllocatorArg = 0x129,
};

// entry_vec words and flags.
constexpr unsigned kEvAddress = 2, kEvFlags = 4, kEvSlots = 6;
constexpr uint64_t kFlagKeepHeap = 0x2, kFlagHook = 0x200, kFlagErrno = 0x1000,
                   kFlagLastError = 0x2000;

// Bounds of one call's placement area (fixed: no destructor may be skipped
// by a throw from a callback).
constexpr size_t kMaxStackWords = 512;
constexpr size_t kMaxScratch = 256;

// Root words of the entry frame.
constexpr size_t kRootResultSpec = 0, kRootBox = 1, kRootEntryVec = 2, kRootList = 3;

struct ctx {
  uint64_t tb;
  lisp_obj nil;
  lisp_obj cell(unsigned k) const { return *reinterpret_cast<lisp_obj*>(nil - k); }
  bool is(lisp_obj x, unsigned k) const { return x == cell(k); }
  lisp_obj car(lisp_obj c) const { return consp(c) ? *reinterpret_cast<lisp_obj*>(c - 0x11) : nil; }
  lisp_obj cdr(lisp_obj c) const { return consp(c) ? *reinterpret_cast<lisp_obj*>(c - 0x9) : nil; }
  lisp_obj nth(lisp_obj l, int n) const {
    while (n-- > 0) l = cdr(l);
    return car(l);
  }
  // The first, second and third elements of a spec (nil for an atom).
  lisp_obj first(lisp_obj s) const { return car(s); }
  lisp_obj second(lisp_obj s) const { return nth(s, 1); }
  lisp_obj third(lisp_obj s) const { return nth(s, 2); }
  // The category: the second element, or its head when it is a list.
  lisp_obj category(lisp_obj s) const {
    lisp_obj b = second(s);
    return consp(b) ? car(b) : b;
  }
};

// One converted argument: an integer word, a float, or a block of words.
struct machine_value {
  enum kind_t { integer, single_float, double_float } kind = integer;
  uint64_t bits = 0;
};

// Rule 6: the value's own representation. Raises internal error 22 for an
// array without element size (the unscaled address still goes).
[[gnu::always_inline]] inline machine_value by_representation(const ctx& c, lisp_obj x,
                                                              bool single) {
  machine_value m;
  const scalar_word s = scalar_word_of(x);
  m.bits = s.bits;
  if (s.kind == scalar_word::single_float || s.kind == scalar_word::double_float) {
    if (single) {
      float f = float(s.value);
      uint32_t b;
      std::memcpy(&b, &f, 4);
      m.kind = machine_value::single_float;
      m.bits = b;
    } else {
      m.kind = machine_value::double_float;
      std::memcpy(&m.bits, &s.value, 8);
    }
  } else if (s.kind == scalar_word::other && otherp(x)) {
    uint8_t t = type_of(x);
    uint64_t* w = object_words(x);
    if (t == 0x8c && (header_flags(w[0]) & 0x80)) {
      m.bits = w[3];
    } else if (simple_vector_type(t)) {
      m.bits = vector_data(x);
    } else if (array_header_type(t)) {
      addr_status st = displaced_data(x, &m.bits);
      if (st == addr_status::no_size)
        raise_internal_error(c.tb, InternalError::UnhandledCase, {x});
      else if (st == addr_status::bad)
        m.bits = x;
    }
  }
  return m;
}

// The System V placement of one call.
struct placer {
  // The word arrays stay uninitialised: only what is placed is read.
  explicit placer(foreign_plan& p) : plan(p) {}
  foreign_plan& plan;
  uint64_t stack[kMaxStackWords];
  uint64_t scratch[kMaxScratch];
  size_t ngpr = 0, nxmm = 0, nstack = 0, nscratch = 0;
  bool overflow = false;

  void to_stack(uint64_t w) {
    if (nstack == kMaxStackWords) {
      overflow = true;
      return;
    }
    stack[nstack++] = w;
  }
  void integer(uint64_t w) {
    if (ngpr < 6)
      plan.gpr[ngpr++] = w;
    else
      to_stack(w);
  }
  void floating(uint64_t bits) {
    if (nxmm < 8)
      plan.xmm[nxmm++] = bits;
    else
      to_stack(bits);
  }
  void value(const machine_value& m) {
    if (m.kind == machine_value::integer)
      integer(m.bits);
    else
      floating(m.bits);
  }
  uint64_t* scratch_word() {
    if (nscratch == kMaxScratch) {
      overflow = true;
      return &scratch[0];
    }
    return &scratch[nscratch++];
  }
  // A structure of size bytes at data, eightbyte i of float class when
  // sse[i]. Up to 16 bytes in registers when enough are free, else stack.
  void structure(const uint8_t* data, uint64_t size, const bool sse[2]) {
    uint64_t words = (size + 7) / 8;
    uint64_t part[4] = {0, 0, 0, 0};
    if (size <= 16) {
      std::memcpy(part, data, size);
      size_t need_gpr = 0, need_xmm = 0;
      for (uint64_t i = 0; i < words; ++i) (sse[i] ? need_xmm : need_gpr)++;
      if (ngpr + need_gpr <= 6 && nxmm + need_xmm <= 8) {
        for (uint64_t i = 0; i < words; ++i) {
          if (sse[i])
            plan.xmm[nxmm++] = part[i];
          else
            plan.gpr[ngpr++] = part[i];
        }
        return;
      }
      for (uint64_t i = 0; i < words; ++i) to_stack(part[i]);
      return;
    }
    for (uint64_t i = 0; i < words; ++i) {
      uint64_t w = 0;
      std::memcpy(&w, data + 8 * i, i + 1 < words || size % 8 == 0 ? 8 : size % 8);
      to_stack(w);
    }
  }
};

// Size and eightbyte classes of a structure spec's first element
// (name size [classes]).
uint64_t structure_layout(const ctx& c, lisp_obj type_list, bool sse[2]) {
  lisp_obj size = c.second(type_list);
  lisp_obj classes = c.third(type_list);
  for (int i = 0; i < 2; ++i) {
    lisp_obj k = c.nth(classes, i);
    sse[i] = c.is(k, kDouble) || c.is(k, kSingle);
  }
  return fixnump(size) && fixnum_value(size) > 0 ? uint64_t(fixnum_value(size)) : 0;
}

bool integer_type(const ctx& c, lisp_obj a) {
  return c.is(a, kInteger1) || c.is(a, kInteger2) || c.is(a, kInteger3);
}

// Calls a converter (key, value, first, second); may call Lisp.
lisp_obj call_converter(lisp_obj fn, lisp_obj key, lisp_obj value, lisp_obj a, lisp_obj b) {
  lisp_obj args[4] = {key, value, a, b};
  return zyl_call_lisp(fn, 4, args, nullptr);
}

// Result rules for a raw result without a receiving object.
lisp_obj integer_result(const ctx& c, lisp_obj spec, uint64_t rax) {
  lisp_obj s = c.first(spec);
  lisp_obj cat = c.second(spec);
  if (consp(cat) && !c.is(s, kRawWord2)) {
    lisp_obj lo = c.nth(cat, 1), hi = c.nth(cat, 2);
    if (lo == lisp_obj(uint64_t(MOST_NEGATIVE_FIXNUM)) && hi == lisp_obj(MOST_POSITIVE_FIXNUM))
      return make_fixnum(int64_t(rax));
  }
  if (c.is(s, kRawWord2)) return rax;
  if (c.is(s, kUnsigned64a) || c.is(s, kUnsigned64b) || c.is(s, kInteger2) ||
      c.is(s, kUnsigned64c))
    return gs_box_unsigned(c.tb, rax);
  if (c.is(s, kSigned16)) return make_fixnum(int16_t(rax));
  if (c.is(s, kSigned32)) return make_fixnum(int32_t(rax));
  if (c.is(s, kUnsigned16)) return make_fixnum(uint16_t(rax));
  if (c.is(s, kUnsigned8a) || c.is(s, kUnsigned8b)) return make_fixnum(uint8_t(rax));
  return gs_box_signed(c.tb, int64_t(rax));
}

bool structure_category(const ctx& c, lisp_obj k) {
  return c.is(k, kStructure) || c.is(k, kStructure2);
}

// The data address of a receiving object for a structure result.
uint64_t receiving_data(const ctx& c, lisp_obj box) {
  if (otherp(box)) return by_representation(c, box, false).bits;
  return 0;
}

// The words of one call (entry_vec, spec/value pairs, result spec): the
// caller's home words for ff_funcall, a vector in a root word for ff_apply.
// Each access reads the rooted place again.
struct call_words {
  entry_frame* f;
  bool in_vector;
  lisp_obj& at(size_t i) const {
    if (!in_vector) return f->arg(i);
    return reinterpret_cast<lisp_obj*>(object_start(f->root(kRootList)) + 16)[i];
  }
};

lisp_obj ff_call(entry_frame* f, uint64_t tb, lisp_obj nil, size_t pairs) {
  ctx c{tb, nil};
  call_words A{f, f->root(kRootList) != nil};
  lisp_obj ev = A.at(0);
  if (!otherp(ev)) return raise_internal_error(tb, InternalError::NoMachineAddress, {ev});
  f->root(kRootEntryVec) = ev;
  f->root(kRootResultSpec) = A.at(1 + 2 * pairs);
  f->root(kRootBox) = nil;
  uint64_t flags = uint64_t(fixnum_value(lisp_obj(object_words(ev)[kEvFlags])));

  // The result: converters asked first, then the receiving object.
  {
    lisp_obj r = f->root(kRootResultSpec);
    lisp_obj conv = c.third(r);
    if (conv != nil) {
      call_converter(conv, c.cell(kKeyBefore), nil, c.first(r), c.second(r));
      r = f->root(kRootResultSpec);
      lisp_obj t = call_converter(conv, c.cell(kKeyType), nil, c.first(r), c.second(r));
      // The converted type replaces the argument's type word; the converter stays in use.
      f->root(kRootBox) = t;
    } else {
      lisp_obj k = c.category(r);
      if (structure_category(c, k)) {
        bool sse[2];
        uint64_t size = structure_layout(c, c.first(r), sse);
        lisp_obj args[4] = {c.first(c.first(r)), c.cell(kStructAllocatorArg),
                            make_fixnum(int64_t(size)), nil};
        f->root(kRootBox) = zyl_call_lisp(c.cell(kStructAllocator), 4, args, nullptr);
      } else if (c.is(k, kSingle)) {
        f->root(kRootBox) = make_float(tb, TYPE_SINGLE_FLOAT);
      } else if (c.is(k, kDouble)) {
        f->root(kRootBox) = make_float(tb, TYPE_DOUBLE_FLOAT);
      }
    }
  }

  // Pass 1: converters and the argument hook, in place in the home words.
  for (size_t i = 0; i < pairs; ++i) {
    lisp_obj spec = A.at(1 + 2 * i);
    lisp_obj conv = c.third(spec);
    if (consp(spec) && conv != nil) {
      lisp_obj v = call_converter(conv, c.cell(kKeyConvert), A.at(2 + 2 * i), c.first(spec),
                                  c.second(spec));
      A.at(2 + 2 * i) = v;
      spec = A.at(1 + 2 * i);
      A.at(1 + 2 * i) =
          call_converter(c.third(spec), c.cell(kKeyType), nil, c.first(spec), c.second(spec));
    } else if (flags & kFlagHook) {
      lisp_obj v = A.at(2 + 2 * i);
      if (zyl_call_lisp(c.cell(kHookPredicate), 1, &v, nullptr) != nil) {
        v = A.at(2 + 2 * i);
        A.at(2 + 2 * i) = zyl_call_lisp(c.cell(kHookConverter), 1, &v, nullptr);
        A.at(1 + 2 * i) = nil;
      }
    }
  }

  // Pass 2: no allocation from here to the call.
  foreign_plan plan;  // unplaced registers are loaded but never read by the callee
  placer p(plan);
  ev = f->root(kRootEntryVec);
  lisp_obj rspec = f->root(kRootResultSpec);
  lisp_obj box = f->root(kRootBox);
  bool result_converted = c.third(rspec) != nil;
  lisp_obj rcat = c.category(rspec);
  bool struct_result = !result_converted && structure_category(c, rcat);
  bool rsse[2] = {false, false};
  uint64_t rsize = struct_result ? structure_layout(c, c.first(rspec), rsse) : 0;
  if (struct_result && rsize > 16) p.integer(receiving_data(c, box));

  for (size_t i = 0; i < pairs; ++i) {
    lisp_obj t = A.at(1 + 2 * i);
    lisp_obj v = A.at(2 + 2 * i);
    lisp_obj a = c.first(t), b = c.second(t);
    bool byref = consp(a) && c.is(c.car(a), kByReference);
    if (byref && c.is(c.second(a), kRawWord)) {
      uint64_t* s = p.scratch_word();
      *s = v;
      p.integer(reinterpret_cast<uint64_t>(s));
      continue;
    }
    if ((!consp(t) && c.is(t, kRawWord)) || c.is(a, kRawWord) || c.is(b, kRawWord) ||
        c.is(a, kRawWord2)) {
      p.integer(v);
      continue;
    }
    if (c.is(b, kBoolean)) {
      p.integer(v == nil ? 0 : 1);
      continue;
    }
    if (integer_type(c, a)) {
      p.integer(fixnump(v) ? uint64_t(fixnum_value(v))
                           : otherp(v) && type_of(v) == TYPE_BIGNUM ? bignum_low(v) : v);
      continue;
    }
    if (c.is(b, kStructure)) {
      bool sse[2];
      uint64_t size = structure_layout(c, a, sse);
      uint64_t data = otherp(v) ? by_representation(c, v, false).bits : 0;
      if (data && size) p.structure(reinterpret_cast<const uint8_t*>(data), size, sse);
      continue;
    }
    bool single = c.is(a, kFloatType) && (c.is(b, kSingle) || (consp(b) && c.is(c.car(b), kSingle)));
    if (byref) {
      uint8_t ty = otherp(v) ? type_of(v) : 0;
      if (ty == TYPE_SINGLE_FLOAT || ty == TYPE_DOUBLE_FLOAT) {
        p.integer(object_start(v) + 8);
      } else {
        uint64_t* s = p.scratch_word();
        *s = by_representation(c, v, false).bits;
        p.integer(reinterpret_cast<uint64_t>(s));
      }
      continue;
    }
    p.value(by_representation(c, v, single));
  }
  if (p.overflow)
    return raise_internal_error(tb, InternalError::RuntimeArgCount, {make_fixnum(int64_t(pairs))});

  ev = f->root(kRootEntryVec);
  plan.xmm_count = p.nxmm;
  plan.stack_count = p.nstack;
  plan.stack = p.stack;
  plan.target = object_words(ev)[kEvAddress];
  plan.release = (flags & kFlagKeepHeap) ? 0 : 1;
  plan.thread_block = tb;
  plan.rbp = ev;
  plan.errors = (flags & (kFlagErrno | kFlagLastError)) ? 1 : 0;
  f->record.entry_vec = ev;
  zyl_ff_execute(&plan);
  // A throw planted across the call (a callback's throw_over_c_by_returning)
  // keeps its tag in the same word.
  if (f->record.continuation == nil) f->record.entry_vec = nil;

  // The result.
  lisp_obj result;
  rspec = f->root(kRootResultSpec);
  box = f->root(kRootBox);
  if (result_converted) {
    lisp_obj raw = c.is(box, kRawWord) ? plan.rax : gs_box_unsigned(tb, plan.rax);
    rspec = f->root(kRootResultSpec);
    result = call_converter(c.third(rspec), c.cell(kKeyConvert), raw, c.first(rspec),
                            c.second(rspec));
  } else if (struct_result) {
    if (rsize <= 16) {
      uint64_t words[2];
      size_t gi = 0, xi = 0;
      uint64_t gprs[2] = {plan.rax, plan.rdx}, xmms[2] = {plan.xmm0, plan.xmm1};
      for (uint64_t i = 0; i < (rsize + 7) / 8; ++i) words[i] = rsse[i] ? xmms[xi++] : gprs[gi++];
      uint64_t data = receiving_data(c, box);
      if (data) std::memcpy(reinterpret_cast<void*>(data), words, rsize);
    }
    result = box;
  } else if (c.is(rcat, kIntegerCategory)) {
    result = integer_result(c, rspec, plan.rax);
  } else if (c.is(rcat, kSingle)) {
    float s;
    if (c.is(c.first(rspec), kSingleFromDouble)) {
      double d;
      std::memcpy(&d, &plan.xmm0, 8);
      s = float(d);
    } else {
      std::memcpy(&s, &plan.xmm0, 4);
    }
    if (otherp(box)) std::memcpy(&object_words(box)[1], &s, 4);
    result = box;
  } else if (c.is(rcat, kDouble)) {
    if (otherp(box)) object_words(box)[1] = plan.xmm0;
    result = box;
  } else if (c.is(rcat, kCharacter)) {
    result = make_character(uint8_t(plan.rax));
  } else if (c.is(rcat, kVoid1) || c.is(rcat, kVoid2)) {
    result = nil;
  } else if (c.is(rcat, kRawWord) || c.is(rcat, kRawWord2) || c.is(rcat, kRawWord3)) {
    result = plan.rax;
  } else if (c.is(rcat, kBoolean)) {
    result = plan.rax == 0 ? nil : c.cell(GC_T);
  } else {
    result = gs_box_unsigned(tb, plan.rax);
  }

  if (flags & (kFlagErrno | kFlagLastError)) {
    int64_t e = (flags & kFlagLastError) ? plan.last_error : plan.err_no;
    set_values(f, {result, make_fixnum(e)}, nil);
  }
  return result;
}

}  // namespace

extern "C" lisp_obj ff_funcall_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  size_t n = f->nargs();
  if (n < 2 || n % 2 != 0)
    return raise_internal_error(tb, InternalError::RuntimeArgCount, {make_fixnum(int64_t(n))});
  f->root(kRootList) = nil;
  return ff_call(f, tb, nil, (n - 2) / 2);
}

// ff_apply(ev, result_spec, specs, values): the pairs taken from the two
// lists into a vector, then the call as ff_funcall makes it. The value list
// must be proper (a circular or dotted one is internal error 33); a shorter
// spec list supplies nil specs.
extern "C" lisp_obj ff_apply_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  ctx c{tb, nil};
  if (f->nargs() != 4)
    return raise_internal_error(tb, InternalError::RuntimeArgCount, {make_fixnum(int64_t(f->nargs()))});
  lisp_obj values = f->arg(3);
  size_t n = 0;
  for (lisp_obj slow = values, fast = values;;) {
    if (fast == nil) break;
    if (!consp(fast)) return raise_internal_error(tb, InternalError::ApplyImproperList, {values});
    fast = c.cdr(fast);
    ++n;
    if (fast == nil) break;
    if (!consp(fast)) return raise_internal_error(tb, InternalError::ApplyImproperList, {values});
    fast = c.cdr(fast);
    ++n;
    slow = c.cdr(slow);
    if (fast == slow) return raise_internal_error(tb, InternalError::ApplyImproperList, {values});
  }
  size_t words = 2 + 2 * n;
  lisp_obj r;
  uint64_t* w = gs_object(tb, 16 + 8 * words, kPrefixNeverTenure, &r);
  if (!w) return r;
  w[0] = TYPE_LONG_GENERAL_VECTOR;
  w[1] = make_fixnum(int64_t(words));
  lisp_obj specs = f->arg(2);
  values = f->arg(3);
  w[2] = f->arg(0);
  for (size_t i = 0; i < n; ++i) {
    w[3 + 2 * i] = c.car(specs);
    w[4 + 2 * i] = c.car(values);
    specs = c.cdr(specs);
    values = c.cdr(values);
  }
  w[2 + words - 1] = f->arg(1);
  f->root(kRootList) = other_reference(w);
  return ff_call(f, tb, nil, n);
}

extern "C" lisp_obj foreign_address_to_mi_body(entry_frame* f, uint64_t tb, lisp_obj) {
  lisp_obj x = f->arg(0);
  if (fixnump(x)) return uint64_t(fixnum_value(x));
  if (otherp(x)) {
    uint8_t t = type_of(x);
    if (t == TYPE_BIGNUM) return bignum_low(x);
    if (t == 0x8c && (header_flags(header_of(x)) & 0x80)) return object_words(x)[3];
    if (simple_vector_type(t)) return vector_data(x);
    if (array_header_type(t)) {
      uint64_t a = 0;
      addr_status s = displaced_data(x, &a);
      if (s == addr_status::ok) return a;
      if (s == addr_status::no_size) return raise_internal_error(tb, InternalError::UnhandledCase, {x});
    }
  }
  return raise_internal_error(tb, InternalError::NoMachineAddress, {x});
}
