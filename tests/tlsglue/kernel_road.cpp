// See kernel_road.h.
#include "tests/tlsglue/kernel_road.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "kernel/os/pseudofd_table.h"
#include "kernel/os/sockets.h"
#include "kernel/threads/gates.h"
#include "lisp_object.h"
#include "platform/win32.h"
#include "global_table_offsets.h"
#include "tests/kernel/os/descriptors/descriptor_table.h"
#include "tests/tlsglue/peer_harness.h"
#include "tools/testworld/alloc_world.h"
#include "type_table.h"

extern "C" {
extern const uint8_t tw_cb_zylsock[], tw_cb_zylsock_end[];
extern const uint8_t tw_cb_zylsock_raw[], tw_cb_zylsock_raw_end[];
extern const uint8_t tw_cb_native_released[], tw_cb_native_released_end[];
extern const uint8_t tw_relay_slot_wide[], tw_relay_slot_wide_end[];
}

namespace tlsharness {
void* glue_kernel_module() { return LoadLibraryA("zyli10196s.dll"); }
}  // namespace tlsharness

namespace kernelroad {

using namespace lisp;

namespace {

// Each of these two cells holds a symbol, and word 1 of that symbol is the vector, as
// set_cell_vector builds it.
constexpr unsigned kCallbackVectorCell = 0x211;
constexpr unsigned kCallbackAddressCell = 0x321;
constexpr unsigned kIntCell = 0x531, kRawCell = 0x679;
constexpr unsigned kFfFuncall = 151, kNewCallback = 33;
constexpr uint8_t kForeignCallable = 0x90;
constexpr int kSlots = 16;
constexpr uint32_t kLoopback = 0x7f000001;

uint64_t thunks[kSlots];
// ff_funcall's arguments but the job: entry_vec, int spec, (job), int spec,
// 0, result spec. They live in the world's old space, which a global
// collection compacts: the cells are the collector's roots (from the first
// install on), or the next case would pass what a collection freed.
lisp_obj ff_relay, ff_entry, ff_int_spec, ff_result_spec;

lisp_obj ref(uint64_t* words) { return tagged_reference(reinterpret_cast<uint64_t>(words), TAG_OTHER); }

// A long general vector of the words, in the world's heap.
lisp_obj word_vector(const std::vector<uint64_t>& words) {
  tw::World& w = tw::World::get();
  // Two words of header and length plus one per element, rounded up to 16 bytes: three elements
  // need 40 bytes and get 48.
  uint64_t* v = w.allocate((16 + 8 * words.size() + 15) & ~uint64_t(15));
  v[0] = TYPE_LONG_GENERAL_VECTOR;
  v[1] = make_fixnum(int64_t(words.size()));
  std::memcpy(&v[2], words.data(), 8 * words.size());
  return ref(v);
}

// A symbol in the global cell whose value is the vector.
void set_cell_vector(unsigned cell, lisp_obj vector) {
  tw::World& w = tw::World::get();
  lisp_obj holder = w.symbol();
  w.cell(cell) = holder;
  object_words(holder)[1] = vector;
}

// An entry_vec (name, address, module, flags, word 5, slot count, nil).
lisp_obj entry_vec(const void* address) {
  tw::World& w = tw::World::get();
  uint64_t* v = w.allocate(64);
  // The header word and the seven data words it counts make up the 64 bytes allocated.
  v[0] = make_short_vector_header(0x6d, 7);
  v[1] = w.nil();
  v[2] = reinterpret_cast<uint64_t>(address);
  v[3] = 0;
  v[4] = make_fixnum(0);  // the heap released around the call
  v[5] = v[2];
  v[6] = make_fixnum(0);
  v[7] = w.nil();
  return ref(v);
}

// The job is a fixnum when run_released passes it to ff_funcall, and a plain address by the time
// it gets here.
extern "C" uint64_t kernelroad_run_job(uint64_t job, uint64_t) {
  return (*reinterpret_cast<const std::function<uint64_t()>*>(job))();
}

// Made by the first install and kept for the process, so descriptor_closed must not be called
// before install.
descriptor_table* descriptors = nullptr;

// True as well when poll reports an error or hangup on fd; false on a timeout or a failed poll.
bool wait_fd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, ms) > 0;
}

}  // namespace

void install(const std::vector<Slot>& slots) {
  tw::AllocWorld& aw = tw::AllocWorld::get();
  tw::World& w = aw.world();
  lisp_obj nil = w.nil();
  w.reset_internal_errors(nil);
  // Runs on the first install only, so the table and the roots are set up once. Each cell becomes
  // nil before it is registered, so the collector finds a Lisp object there.
  if (descriptors == nullptr) {
    descriptors = new descriptor_table();
    for (lisp_obj* r : {&ff_relay, &ff_entry, &ff_int_spec, &ff_result_spec}) {
      *r = nil;
      aw.add_root(r);
    }
  }
  // The two specs below read these symbols back from their cells, so the cells are filled first.
  for (unsigned k : {kIntCell, kRawCell}) w.cell(k) = w.symbol();
  ff_relay = w.function(TW_RANGE(tw_relay_slot_wide), {make_fixnum(RUNTIME_ENTRY_SLOT_OFFSET(kFfFuncall))});
  ff_entry = entry_vec(reinterpret_cast<const void*>(&kernelroad_run_job));
  ff_int_spec = w.list({w.cell(kIntCell)});
  ff_result_spec = w.list({nil, w.cell(kRawCell)});

  // A slot that is not given stays nil here and 0 in the address vector.
  std::vector<uint64_t> functions(kSlots, nil);
  for (const Slot& s : slots) {
    switch (s.callback) {
      case Callback::KernelSockets:  // the machine-result flag: an int to the glue
        functions[s.index] =
            w.list({w.function(TW_RANGE(tw_cb_zylsock), {make_fixnum(s.cells)}, kForeignCallable), w.t()});
        break;
      case Callback::SystemDescriptors:
        functions[s.index] = w.list({w.function(TW_RANGE(tw_cb_zylsock_raw), {}, kForeignCallable), w.t()});
        break;
      // This entry is the bare function, not a list with t. The native address goes in as an
      // untagged word.
      case Callback::Native:
        functions[s.index] = w.function(TW_RANGE(tw_cb_native_released),
                                        {reinterpret_cast<uint64_t>(s.native)}, kForeignCallable);
        break;
    }
  }
  set_cell_vector(kCallbackVectorCell, word_vector(functions));
  lisp_obj make_thunk = w.entry_relay(kNewCallback);
  std::vector<uint64_t> addresses(kSlots, 0);
  for (const Slot& s : slots) {
    lisp_obj t = tw::call1(make_thunk, {make_fixnum(s.index)});
    // The thunk's address comes back as a fixnum, or as a boxed integer with the value in word 1.
    thunks[s.index] = fixnump(t) ? uint64_t(fixnum_value(t)) : object_words(t)[1];
    addresses[s.index] = thunks[s.index];
  }
  set_cell_vector(kCallbackAddressCell, word_vector(addresses));
}

uint64_t thunk_of(int index) { return index >= 0 && index < kSlots ? thunks[index] : 0; }

uint64_t run_released(const std::function<uint64_t()>& fn) {
  // Only the address of fn travels. That is enough because the call returns before the caller's fn
  // can go away, and a collection does not move a fixnum.
  auto job = make_fixnum(int64_t(reinterpret_cast<uint64_t>(&fn)));
  return tw::call(ff_relay, std::vector<lisp_obj>{ff_entry, ff_int_spec, job, ff_int_spec, make_fixnum(0),
                                                   ff_result_spec})
      .values[0];
}

int kernel_connect(int port) {
  // The watcher opens the gate when the connect ends, so it outlives that.
  uint64_t gate[3];
  init_zyl_gate(gate, 0);
  int r = ipc_inet_socket_connect4(0, nullptr, 0, kLoopback, nullptr, port, 0, 0, 0, gate);
  if (r < 0) return -1;
  // The low 16 bits are the descriptor; a result of kConnectPendingOffset or more says the connect
  // is still under way.
  int p = r & 0xffff;
  if (r < kConnectPendingOffset) return p;
  // Bit 0 of the first gate word means open. 10000 sleeps of 1 ms give the connect about ten
  // seconds.
  for (int i = 0; i < 10000 && !(std::atomic_ref<uint64_t>(gate[0]).load() & 1); i++) usleep(1000);
  int error = 0;
  socklen_t length = sizeof error;
  // An open gate says only that the connect ended; SO_ERROR tells whether it worked. A refused
  // connect opens the gate too and fails here.
  if (!(std::atomic_ref<uint64_t>(gate[0]).load() & 1) ||
      getsockopt(os_fd(p), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    ipc_closesocket(p);
    return -1;
  }
  return p;
}

int kernel_listen(int* port) {
  zylsockaddr local{};
  local.family = 1;
  std::memcpy(local.address, &kLoopback, 4);
  // No port is set in local; the one in use is read back afterwards for the caller.
  int p = ipc_inet_socket_passive2(&local, 16, 0, 0);
  if (p < 0) return -1;
  *port = ipc_get_socket_port2(p, 0);
  return p;
}

int kernel_accept(int listener, int limit_ms) {
  // The sockets do not block, so an accept made before a client arrives would fail at once; the
  // poll gives it limit_ms.
  if (!wait_fd(int(ipc_os_fd(listener)), POLLIN, limit_ms)) return -1;
  int a = ipc_accept_connection(listener, nullptr);
  return a < 0 ? -1 : a;
}

int os_fd(int pseudofd) { return int(ipc_os_fd(pseudofd)); }

bool descriptor_closed(int pseudofd) { return (*descriptors)[pseudofd].kind == pseudofd_free; }

}  // namespace kernelroad
