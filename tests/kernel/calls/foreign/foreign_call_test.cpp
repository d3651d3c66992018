// ff_funcall and ff_apply against libffi: the same signatures made through
// both reach a recording native function with identical registers and stack
// words; result rules against C functions; the error words; ff_apply's list
// checks; foreign_address_to_mi.
#include <gtest/gtest.h>
#include <ffi.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "global_table.h"
#include "internal_error_codes.h"
#include "lisp_object.h"
#include "platform/win32_base.h"
#include "runtime_entry_offsets.h"
#include "threadctl_offsets.h"
#include "tests/kernel/calls/foreign/foreign_fixture.h"
#include "tools/testworld/alloc_world.h"
#include "type_table.h"

extern "C" {
void ffrec_record();
extern uint64_t ffrec_capture[0x78 / 8 + 41];
extern uint64_t ffrec_reply[4];
void ffrec_release_probe(uint64_t thread_block, const void* stub, const uint64_t in[8],
                         uint64_t out[8]);
}

namespace {

using namespace lisp;
using namespace foreign_test;

constexpr unsigned kForeignAddress = 196;

// The type-keyword cells the tests use.
enum : unsigned {
  cRaw = 0x679, cRaw2 = 0x621, cBool = 0x7c1, cInt = 0x531, cStruct = 0x381, cByRef = 0x8c9,
  cFloatType = 0x8b1, cSingle = 0x279, cDouble = 0x4d1, cIntCat = 0x721, cU64 = 0x891,
  cS16 = 0x881, cS32 = 0x871, cU16 = 0x8a1, cU8 = 0x889, cChar = 0x639, cVoid = 0x651,
};
constexpr unsigned kCells[] = {0x679, 0x621, 0x29,  0x7c1, 0x531, 0x539, 0xc01, 0x381, 0xa39,
                               0x8c9, 0x8b1, 0x279, 0x8b9, 0x4d1, 0x721, 0x891, 0x899, 0xac1,
                               0x881, 0x871, 0x8a1, 0x889, 0x8a9, 0x639, 0x651, 0x7d1, 0x629,
                               0x509, 0x461, 0x649, 0x901, 0x249, 0x129};

struct capture {
  uint64_t gpr[6], al, xmm[8], stack[40], misalign;
};
static_assert(sizeof(capture) == sizeof ffrec_capture);

capture take_capture() {
  capture c;
  std::memcpy(&c, ffrec_capture, sizeof c);
  return c;
}

class ForeignCallTest : public ForeignWorld {
 protected:
  void SetUp() override {
    set_up({});
    for (unsigned k : kCells) w_->cell(k) = w_->symbol();
  }
  uint64_t* object(uint64_t bytes) { return w_->allocate((bytes + 15) & ~uint64_t(15)); }

  lisp_obj sgl(float f) {
    uint64_t* w = object(16);
    w[0] = make_header(TYPE_SINGLE_FLOAT);
    w[1] = 0;
    std::memcpy(&w[1], &f, 4);
    return ref(w);
  }
  lisp_obj bignum(uint64_t magnitude, bool negative) {
    uint64_t* w = object(16);
    w[0] = make_header(TYPE_BIGNUM, negative ? BIGNUM_NEGATIVE : 0, 2);
    w[1] = magnitude;
    return ref(w);
  }
  // A short vector of `type` and `count` elements (zeroed), of exactly the
  // size the type table gives it, so that heap walks step over it.
  lisp_obj short_vector(uint8_t type, uint64_t count) {
    uint64_t header = make_short_vector_header(type, count);
    uint64_t bytes = object_size_bytes(header, 0);
    uint64_t* w = object(bytes);
    std::memset(w, 0, (bytes + 15) & ~uint64_t(15));
    w[0] = header;
    return ref(w);
  }
  // An array header (48 bytes, words 1 to 4 references) displaced onto
  // target; a vector target goes through a cons, as array headers hold it.
  lisp_obj array_header(lisp_obj target, int64_t displacement) {
    lisp_obj data = otherp(target) && header_type(object_words(target)[0]) >= 0x60
                        ? w_->cons(nil_, target)
                        : target;
    uint64_t* w = object(48);
    w[0] = make_header(0x48);
    w[1] = nil_;
    w[2] = data;
    w[3] = make_fixnum(displacement);
    w[4] = nil_;
    w[5] = 0;
    return ref(w);
  }

};

// One argument of a random signature: its Lisp spec and value, and its libffi
// type and value.
struct arg_case {
  lisp_obj spec, value;
  ffi_type* type;
  alignas(16) uint8_t bytes[32];  // the libffi value
  bool by_reference = false;
  uint64_t referent = 0;
  std::unique_ptr<ffi_type> struct_type;
  std::unique_ptr<ffi_type*[]> elements;
};

// System V stack words of a signature, from what each argument needs.
struct slot_count {
  int gpr = 0, xmm = 0, stack = 0;
  void scalar(bool floating) {
    int& n = floating ? xmm : gpr;
    if (n < (floating ? 8 : 6)) ++n; else ++stack;
  }
  void structure(int ints, int floats, int words, bool memory) {
    if (!memory && gpr + ints <= 6 && xmm + floats <= 8) gpr += ints, xmm += floats;
    else stack += words;
  }
};

TEST_F(ForeignCallTest, RandomSignaturesReachTheCalleeAsLibffiPlacesThem) {
  std::mt19937_64 rng(0x5eed);
  for (int round = 0; round < 300; ++round) {
    int n = int(rng() % 21);
    std::vector<std::unique_ptr<arg_case>> cases;
    slot_count slots;
    int floats_so_far = 0;  // an upper bound of the xmm registers used
    for (int i = 0; i < n; ++i) {
      auto a = std::make_unique<arg_case>();
      std::memset(a->bytes, 0, sizeof a->bytes);
      int kind = int(rng() % 11);
      if (kind == 4 && floats_so_far >= 7) kind = 3;  // singles only in registers
      uint64_t u = rng();
      switch (kind) {
        case 0: {  // fixnum by representation
          int64_t v = int64_t(u) >> 4;
          a->spec = nil_, a->value = make_fixnum(v), a->type = &ffi_type_sint64;
          std::memcpy(a->bytes, &v, 8);
          slots.scalar(false);
          break;
        }
        case 1: {  // negative bignum through an integer spec
          uint64_t mag = (u | (uint64_t(1) << 62)) & ~(uint64_t(1) << 63);
          uint64_t v = uint64_t(0) - mag;
          a->spec = L({sym(cInt)}), a->value = bignum(mag, true), a->type = &ffi_type_uint64;
          std::memcpy(a->bytes, &v, 8);
          slots.scalar(false);
          break;
        }
        case 2: {  // character
          uint64_t code = u % 0x10000;
          a->spec = nil_, a->value = make_character(uint16_t(code)), a->type = &ffi_type_uint64;
          std::memcpy(a->bytes, &code, 8);
          slots.scalar(false);
          break;
        }
        case 3: {  // double
          double d = double(int64_t(u % 2000001) - 1000000) / 7.0;
          a->spec = nil_, a->value = dbl(d), a->type = &ffi_type_double;
          std::memcpy(a->bytes, &d, 8);
          slots.scalar(true);
          ++floats_so_far;
          break;
        }
        case 4: {  // single
          float f = float(int64_t(u % 20001) - 10000) / 3.0f;
          a->spec = L({sym(cFloatType), sym(cSingle)}), a->value = sgl(f);
          a->type = &ffi_type_float;
          std::memcpy(a->bytes, &f, 4);
          slots.scalar(true);
          ++floats_so_far;
          break;
        }
        case 5: {  // simple byte vector
          lisp_obj v = short_vector(0x62, 24);
          uint64_t addr = object_start(v) + 8;
          a->spec = nil_, a->value = v, a->type = &ffi_type_pointer;
          std::memcpy(a->bytes, &addr, 8);
          slots.scalar(false);
          break;
        }
        case 6: {  // displaced array of each element size, one or two headers deep
          static constexpr struct { uint8_t type; int log2; } kSizes[] = {
              {0x61, -3}, {0x6a, -1}, {0x62, 0}, {0x63, 1}, {0x64, 2}, {0x60, 3}, {0x6e, 4}};
          auto s = kSizes[u % 7];
          lisp_obj v = short_vector(s.type, 64);
          int64_t d1 = int64_t((u >> 8) % 16), d2 = int64_t((u >> 16) % 16);
          lisp_obj arr = array_header(v, d1);
          if ((u >> 24) & 1) arr = array_header(arr, d2); else d2 = 0;
          int64_t d = d1 + d2;
          uint64_t addr = object_start(v) + 8 + uint64_t(s.log2 >= 0 ? d << s.log2 : d >> -s.log2);
          a->spec = nil_, a->value = arr, a->type = &ffi_type_pointer;
          std::memcpy(a->bytes, &addr, 8);
          slots.scalar(false);
          break;
        }
        case 7: {  // by reference: an integer through a scratch word
          int64_t v = int64_t(u) >> 5;
          a->spec = L({L({sym(cByRef), sym(cInt)})}), a->value = make_fixnum(v);
          a->type = &ffi_type_pointer, a->by_reference = true, a->referent = uint64_t(v);
          uint64_t* p = &a->referent;
          std::memcpy(a->bytes, &p, 8);
          slots.scalar(false);
          break;
        }
        case 8: {  // structure of 1-32 bytes
          int size = 1 + int(u % 32);
          int words = (size + 7) / 8;
          bool sse[2] = {false, false};
          if (size % 8 == 0 && size <= 16)
            for (int k = 0; k < words; ++k) sse[k] = (u >> (40 + k)) & 1;
          lisp_obj data = short_vector(0x62, uint64_t(size));
          uint8_t* bytes = reinterpret_cast<uint8_t*>(object_start(data) + 8);
          for (int k = 0; k < size; ++k) bytes[k] = uint8_t(rng());
          for (int k = 0; k < words && size <= 16; ++k)
            if (sse[k]) {
              double dv = double(int64_t(rng() % 1000)) / 3.0;
              std::memcpy(bytes + 8 * k, &dv, 8);
            }
          std::memcpy(a->bytes, bytes, size_t(size));
          lisp_obj classes = L({sse[0] ? sym(cDouble) : nil_, sse[1] ? sym(cDouble) : nil_});
          a->spec = L({L({w_->symbol(), make_fixnum(size), classes}), sym(cStruct)});
          a->value = data;
          // libffi's view: the structure padded to whole eightbytes.
          a->elements.reset(new ffi_type*[33]);
          int e = 0, ints = 0, fl = 0;
          for (int k = 0; k < words; ++k) {
            if (size <= 16 && sse[k]) {
              a->elements[e++] = &ffi_type_double;
              ++fl;
            } else {
              for (int b = 0; b < 8; ++b) a->elements[e++] = &ffi_type_uint8;
              ++ints;
            }
          }
          a->elements[e] = nullptr;
          a->struct_type = std::make_unique<ffi_type>();
          a->struct_type->size = 0;
          a->struct_type->alignment = 0;
          a->struct_type->type = FFI_TYPE_STRUCT;
          a->struct_type->elements = a->elements.get();
          a->type = a->struct_type.get();
          slots.structure(ints, fl, words, size > 16);
          floats_so_far += fl;
          break;
        }
        case 9: {  // boolean
          bool b = u & 1;
          uint64_t v = b;
          a->spec = L({nil_, sym(cBool)}), a->value = b ? w_->t() : nil_;
          a->type = &ffi_type_uint64;
          std::memcpy(a->bytes, &v, 8);
          slots.scalar(false);
          break;
        }
        default: {  // a raw word passed unchanged
          lisp_obj v = w_->cons(nil_, nil_);
          a->spec = sym(cRaw), a->value = v, a->type = &ffi_type_uint64;
          std::memcpy(a->bytes, &v, 8);
          slots.scalar(false);
          break;
        }
      }
      cases.push_back(std::move(a));
    }
    ASSERT_LE(slots.stack, 40);

    // Through libffi.
    std::vector<ffi_type*> types;
    std::vector<void*> values;
    for (auto& a : cases) types.push_back(a->type), values.push_back(a->bytes);
    ffi_cif cif;
    ASSERT_EQ(ffi_prep_cif_var(&cif, FFI_DEFAULT_ABI, unsigned(n), unsigned(n), &ffi_type_uint64,
                               types.data()),
              FFI_OK);
    uint64_t ret = 0;
    ffi_call(&cif, ffrec_record, &ret, values.data());
    capture theirs = take_capture();

    // Through ff_funcall.
    std::vector<lisp_obj> args{entry_vec(reinterpret_cast<void*>(ffrec_record), 0)};
    for (auto& a : cases) args.push_back(a->spec), args.push_back(a->value);
    args.push_back(L({nil_, sym(cRaw)}));
    ff(args);
    capture ours = take_capture();

    // By-reference words: ours point at a scratch word holding the referent.
    auto same = [&](uint64_t mine, uint64_t libffi) {
      for (auto& a : cases)
        if (a->by_reference && libffi == reinterpret_cast<uint64_t>(&a->referent))
          return *reinterpret_cast<uint64_t*>(mine) == a->referent;
      return mine == libffi;
    };
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(n) + " arguments");
    for (int k = 0; k < slots.gpr; ++k) EXPECT_TRUE(same(ours.gpr[k], theirs.gpr[k])) << "gpr " << k;
    EXPECT_EQ(ours.al, uint64_t(slots.xmm));
    // A single's upper half is unspecified (libffi leaves what was there; we
    // clear it): singles compare in their low 32 bits.
    for (int k = 0; k < slots.xmm; ++k) {
      bool single_here = (ours.xmm[k] >> 32) == 0 && uint32_t(ours.xmm[k]) == uint32_t(theirs.xmm[k]);
      EXPECT_TRUE(ours.xmm[k] == theirs.xmm[k] || single_here) << "xmm " << k;
    }
    for (int k = 0; k < slots.stack; ++k)
      EXPECT_TRUE(same(ours.stack[k], theirs.stack[k])) << "stack word " << k;
    EXPECT_EQ(ours.misalign, 8u) << "rsp is 16-aligned at the call";
  }
}

extern "C" uint64_t ret_ffff() { return 0xffff; }
extern "C" uint64_t ret_char() { return 0x1241; }
extern "C" uint64_t ret_big() { return 0xfedcba9876543210; }
extern "C" uint64_t ret_min() { return 0x8000000000000001; }
extern "C" uint64_t ret_zero() { return 0; }
extern "C" double ret_double() { return 2.5; }
extern "C" float ret_single() { return -0.75f; }
extern "C" int set_errno_name() { errno = ENAMETOOLONG; SetLastError(5); return -1; }
extern "C" int touch_nothing() { return 7; }

TEST_F(ForeignCallTest, ResultRules) {
  auto call = [&](void* fn, lisp_obj rspec, uint64_t flags = 0) {
    return ff({entry_vec(fn, flags), rspec});
  };
  auto intcat = [&](unsigned s) { return L({sym(s), sym(cIntCat)}); };
  EXPECT_EQ(call((void*)ret_ffff, intcat(cS16)).values[0], make_fixnum(-1));
  EXPECT_EQ(call((void*)ret_ffff, intcat(cU16)).values[0], make_fixnum(0xffff));
  EXPECT_EQ(call((void*)ret_ffff, intcat(cU8)).values[0], make_fixnum(0xff));
  EXPECT_EQ(call((void*)ret_big, intcat(cS32)).values[0], make_fixnum(0x76543210));
  EXPECT_EQ(call((void*)ret_big, intcat(cRaw2)).values[0], 0xfedcba9876543210);
  lisp_obj u = call((void*)ret_big, intcat(cU64)).values[0];
  ASSERT_TRUE(otherp(u));
  EXPECT_EQ(object_words(u)[1], 0xfedcba9876543210u);
  EXPECT_EQ(call((void*)ret_big, L({nil_, sym(cIntCat)})).values[0],
            make_fixnum(int64_t(0xfedcba9876543210)));
  lisp_obj s = call((void*)ret_min, L({nil_, sym(cIntCat)})).values[0];
  ASSERT_TRUE(otherp(s));
  EXPECT_TRUE(header_flags(object_words(s)[0]) & BIGNUM_NEGATIVE);
  EXPECT_EQ(object_words(s)[1], 0x7fffffffffffffffu);
  EXPECT_EQ(call((void*)ret_char, L({nil_, sym(cChar)})).values[0], make_character(0x41));
  EXPECT_EQ(call((void*)ret_char, L({nil_, sym(cVoid)})).values[0], nil_);
  EXPECT_EQ(call((void*)ret_zero, L({nil_, sym(cBool)})).values[0], nil_);
  EXPECT_EQ(call((void*)ret_char, L({nil_, sym(cBool)})).values[0], w_->cell(GC_T));
  lisp_obj d = call((void*)ret_double, L({nil_, sym(cDouble)})).values[0];
  ASSERT_TRUE(otherp(d));
  double dv;
  std::memcpy(&dv, &object_words(d)[1], 8);
  EXPECT_EQ(dv, 2.5);
  lisp_obj f = call((void*)ret_single, L({nil_, sym(cSingle)})).values[0];
  ASSERT_TRUE(otherp(f));
  float fv;
  std::memcpy(&fv, &object_words(f)[1], 4);
  EXPECT_EQ(fv, -0.75f);
}

TEST_F(ForeignCallTest, ErrorValuesAreCapturedRightAfterTheCall) {
  struct row {
    void* fn;
    uint64_t flags;
    int64_t second;
  } rows[] = {
      {(void*)set_errno_name, 0x1000, 38},  // the system's own ENAMETOOLONG
      {(void*)set_errno_name, 0x2000, 5},
      {(void*)set_errno_name, 0x3000, 5},   // last error wins
      {(void*)touch_nothing, 0x1000, 0},
      {(void*)touch_nothing, 0x2000, 0},
  };
  for (const row& r : rows) {
    errno = EINVAL;
    SetLastError(9);
    lisp_call_result res = ff({entry_vec(r.fn, r.flags), L({nil_, sym(cRaw)})});
    ASSERT_EQ(res.carry, 1u);
    EXPECT_EQ(res.rax, 16u);
    EXPECT_EQ(res.values[1], make_fixnum(r.second)) << "flags " << r.flags;
  }
  // Without the flags, one value.
  EXPECT_EQ(ff({entry_vec((void*)touch_nothing, 0), L({nil_, sym(cRaw)})}).carry, 0u);
}

extern "C" uint64_t sum6(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f) {
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f;
}

TEST_F(ForeignCallTest, ApplySpreadsItsListsAndRefusesImproperOnes) {
  lisp_obj ev = entry_vec((void*)sum6, 0);
  lisp_obj rspec = L({nil_, sym(cRaw)});
  std::vector<lisp_obj> vals;
  for (int i = 1; i <= 6; ++i) vals.push_back(make_fixnum(i));
  lisp_obj values = L({vals[0], vals[1], vals[2], vals[3], vals[4], vals[5]});
  lisp_obj apply = w_->entry_relay(kFfApply);
  EXPECT_EQ(tw::call(apply, {ev, rspec, nil_, values}).values[0], uint64_t(91));
  // Empty lists: a call with no arguments still reaches the callee.
  EXPECT_EQ(tw::call(apply, {entry_vec((void*)touch_nothing, 0), rspec, nil_, nil_}).values[0],
            uint64_t(7));

  // A dotted list and a circular one: internal error 33, the callee not reached.
  lisp_obj dotted = w_->cons(make_fixnum(1), make_fixnum(2));
  tw::call(apply, {ev, rspec, nil_, dotted});
  EXPECT_EQ(w_->internal_error_calls(), 1u);
  EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_APPLY_IMPROPER_LIST));
  lisp_obj circular = L({make_fixnum(1), make_fixnum(2), make_fixnum(3)});
  *reinterpret_cast<lisp_obj*>(w_->cdr(w_->cdr(circular)) - 0x9) = circular;
  tw::call(apply, {ev, rspec, nil_, circular});
  EXPECT_EQ(w_->internal_error_calls(), 2u);
  EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_APPLY_IMPROPER_LIST));
}

TEST_F(ForeignCallTest, ForeignAddressOfEachRepresentation) {
  lisp_obj relay = w_->entry_relay(kForeignAddress);
  EXPECT_EQ(tw::call1(relay, {make_fixnum(-5)}), uint64_t(-5));
  EXPECT_EQ(tw::call1(relay, {bignum(0x1234567890, true)}), uint64_t(0) - 0x1234567890);
  lisp_obj v = short_vector(0x63, 16);
  EXPECT_EQ(tw::call1(relay, {array_header(v, 3)}), object_start(v) + 8 + 6);
  EXPECT_EQ(w_->internal_error_calls(), 0u);
  tw::call1(relay, {w_->cons(nil_, nil_)});
  EXPECT_EQ(w_->internal_error_calls(), 1u);
  EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_NO_MACHINE_ADDRESS));
}

}  // namespace

// The collector's side of a release (posting to a waiting collector),
// replaced here by one that clobbers every vector register as any C code may.
extern "C" void smp_release_blocked_gc_2(void) {
  asm volatile("pxor %%xmm0, %%xmm0\n pxor %%xmm1, %%xmm1\n pxor %%xmm2, %%xmm2\n"
               "pxor %%xmm3, %%xmm3\n pxor %%xmm4, %%xmm4\n pxor %%xmm5, %%xmm5\n"
               "pxor %%xmm6, %%xmm6\n pxor %%xmm7, %%xmm7\n" ::
                   : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
}

namespace {

// Regression: the release stub kept xmm0-5 only, so a native call with seven
// or eight float arguments made while a collection was requested lost the
// last two (the runtime's native calls load their arguments before it).
TEST_F(ForeignCallTest, TheReleaseStubKeepsAllEightArgumentXmmRegisters) {
  uint64_t tb = w_->thread_block();
  uint64_t& state = *reinterpret_cast<uint64_t*>(tb + THREAD_BLOCK_GCSTATE_OFFSET);
  uint64_t saved = state;
  const uint8_t* stub = tw::kernel_symbol("zyl_heap_release_rt");
  ASSERT_NE(stub, nullptr);
  uint64_t in[8], out[8];
  for (int i = 0; i < 8; ++i) in[i] = 0x1111111111111111u * uint64_t(i + 1);
  state = 2;  // blocking_gc: the release hands over to the collector
  ffrec_release_probe(tb, stub, in, out);
  EXPECT_EQ(state, 4u);  // beside_gc
  state = saved;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], in[i]) << "xmm" << i;
}

}  // namespace

namespace {

// Regression: the native-callable entry returned with saved_mxcsr, so a
// native caller running round-toward-zero came back rounding to nearest.
// The MXCSR control bits and the x87 control word are the caller's.
TEST_F(ForeignCallTest, TheCallbackEntryGivesTheCallerItsRoundingModesBack) {
  uint32_t mxcsr_before, mxcsr_after;
  uint16_t cw_before, cw_after;
  asm volatile("stmxcsr %0" : "=m"(mxcsr_before));
  asm volatile("fnstcw %0" : "=m"(cw_before));
  uint32_t rz = 0x7f80;
  uint16_t cw_rz = 0x0f7f;
  asm volatile("ldmxcsr %0" ::"m"(rz));
  asm volatile("fldcw %0" ::"m"(cw_rz));
  lisp_obj r = tw::call1(w_->function(TW_RANGE(tw_identity)), {make_fixnum(5)});
  asm volatile("stmxcsr %0" : "=m"(mxcsr_after));
  asm volatile("fnstcw %0" : "=m"(cw_after));
  asm volatile("ldmxcsr %0" ::"m"(mxcsr_before));
  asm volatile("fldcw %0" ::"m"(cw_before));
  EXPECT_EQ(r, make_fixnum(5));
  EXPECT_EQ(mxcsr_after & 0xffc0u, 0x7f80u);
  EXPECT_EQ(cw_after, cw_rz);
}

}  // namespace

namespace {

// A variadic callee reads al: snprintf with doubles into a Lisp byte vector,
// the heap kept (flag 0x2), writes what C's own call writes.
TEST_F(ForeignCallTest, SnprintfWithDoublesIntoAByteVectorMatchesC) {
  lisp_obj buffer = short_vector(0x62, 128);
  lisp_obj format = short_vector(0x62, 32);
  const char* fmt = "%.3f|%g|%d|%e";
  std::memcpy(reinterpret_cast<char*>(object_start(format) + 8), fmt, std::strlen(fmt) + 1);
  lisp_call_result r = ff({entry_vec(reinterpret_cast<void*>(&snprintf), 0x2), nil_, buffer, nil_,
                           make_fixnum(128), nil_, format, nil_, dbl(3.14159), nil_, dbl(-2.5e-7),
                           nil_, make_fixnum(-42), nil_, dbl(6.02e23), L({nil_, sym(cIntCat)})});
  char expected[128];
  int n = snprintf(expected, sizeof expected, fmt, 3.14159, -2.5e-7, -42, 6.02e23);
  EXPECT_EQ(r.values[0], make_fixnum(n));
  EXPECT_STREQ(reinterpret_cast<const char*>(object_start(buffer) + 8), expected);
}

}  // namespace

extern "C" void* lisp_call_address(int index);
extern "C" uint64_t lisp_missing_callback();

namespace {

extern "C" uint64_t registered_callback() { return 77; }

// lisp_call_address hands out registered addresses; an index with none (an
// element of 0, or outside the vector: the glue library's mistake) gives
// lisp_missing_callback, which runs the Lisp handler.
TEST_F(ForeignCallTest, CallAddressesAndTheMissingCallback) {
  lisp_obj holder = w_->symbol();
  w_->cell(0x321) = holder;
  uint64_t* v = object(16 + 3 * 8);
  v[0] = 0x70;
  v[1] = make_fixnum(3);
  v[2] = 0;
  v[3] = reinterpret_cast<uint64_t>(&registered_callback);
  v[4] = 0;
  lisp_obj saved = object_words(holder)[1];
  object_words(holder)[1] = ref(v);
  void* missing = reinterpret_cast<void*>(&lisp_missing_callback);
  EXPECT_EQ(lisp_call_address(1), reinterpret_cast<void*>(&registered_callback));
  for (int i : {0, 2, 3, 1000, -1}) EXPECT_EQ(lisp_call_address(i), missing) << i;
  object_words(holder)[1] = nil_;
  EXPECT_EQ(lisp_call_address(1), missing);
  object_words(holder)[1] = saved;

  // Native code calling the missing callback reaches the handler.
  w_->cell(0x329) = w_->native_relay([](lisp_obj, uint64_t) -> lisp_obj { return make_fixnum(99); },
                                     false);
  lisp_call_result r = ff({entry_vec(lisp_call_address(5), 0), L({nil_, sym(cRaw)})});
  EXPECT_EQ(r.values[0], make_fixnum(99));
}

}  // namespace
